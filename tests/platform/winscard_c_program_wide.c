/* The same program with the wide calls. */
#define UNICODE
#include "winscard_c_program.c"
