// The compiled resource script in the module's ".rsrc" section, where the loader finds the module's resources as
// Windows finds a DLL's. MARLOKINST_RES is the path (a string) of the .res file the build made.
#ifndef MARLOKINST_RES
#error "MARLOKINST_RES names the compiled resources"
#endif

asm(".pushsection .rsrc,\"a\"\n"
    ".incbin \"" MARLOKINST_RES "\"\n"
    ".popsection\n");
