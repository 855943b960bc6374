// The user-mode surface of the host, with Windows names and calling forms. A translation unit includes either this
// header or the kernel-mode one (wdm.h), never both.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include "um/windef.h"
#include "um/winerror.h"
#include "um/errhandlingapi.h"
#include "um/handleapi.h"
#include "um/processthreadsapi.h"
#include "um/synchapi.h"
#include "um/fileapi.h"
#include "um/ioapiset.h"
#include "um/winioctl.h"
#include "um/sysinfoapi.h"
#include "um/winnls.h"
#include "um/winreg.h"
#include "um/winbase.h"
#include "um/heapapi.h"
#include "um/winreg.h"
#include "um/sysinfoapi.h"
#include "um/winnls.h"
#include "um/wow64apiset.h"
#include "um/libloaderapi.h"
#include "um/debugapi.h"
