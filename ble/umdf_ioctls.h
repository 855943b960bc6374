// The driver's fifteen I/O controls: nine of the private family the USB reader's driver serves too, and six of
// its own. Each handler checks the request's sizes, calls one or two ReaderApi operations with the file's
// last-error slot, and gives back an HRESULT and the number of output bytes.
#pragma once

#include "ble/umdf_contexts.h"

#include "windows.h"
#include "wudfddi.h"

#include <cstddef>
#include <cstdint>

// What the handlers and the framework callbacks answer.
inline constexpr HRESULT kHrNotImplemented = HRESULT_FROM_WIN32(ERROR_CALL_NOT_IMPLEMENTED);
inline constexpr HRESULT kHrBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
inline constexpr HRESULT kHrBadArguments = HRESULT_FROM_WIN32(ERROR_BAD_ARGUMENTS);
// A ReaderApi operation failed: the reader error number is in the file's last-error slot.
inline constexpr HRESULT kHrReaderFailed = HRESULT_FROM_WIN32(677);
inline constexpr HRESULT kHrPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
inline constexpr HRESULT kHrTooManyOpenFiles = HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
inline constexpr HRESULT kHrOpenFailed = HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
inline constexpr HRESULT kHrNoMemory = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
inline constexpr HRESULT kHrBadLength = HRESULT_FROM_WIN32(ERROR_BAD_LENGTH);

// Sizes in the requests of the controls; a link-parameter entry starts with its id (2 bytes) and value size.
inline constexpr size_t kTimeoutInputSize = 4;
inline constexpr size_t kLastErrorOutputSize = 4;
inline constexpr size_t kResetClientInfoSize = 4;
inline constexpr size_t kReaderInfoRequestSize = 3;
inline constexpr size_t kMaintenanceBlockSize = 128;
inline constexpr size_t kMaintenanceInputSize = 4 + kMaintenanceBlockSize;
inline constexpr size_t kLinkEntryHeaderSize = 3;

// Steps 6 and 7 of a device control: the handler by exact code (kHrNotImplemented for any other), run.
HRESULT DispatchIoControl(IWDFIoRequest* request, UmdfFileContext& file, uint32_t code, size_t inputSize,
                          size_t outputSize, size_t* outputCount);

// The request's input or output data buffer, with the memory object that keeps it; E_POINTER when missing.
HRESULT RequestInput(IWDFIoRequest* request, IWDFMemory** memory, uint8_t** data, size_t* size);
HRESULT RequestOutput(IWDFIoRequest* request, IWDFMemory** memory, uint8_t** data, size_t* size);
