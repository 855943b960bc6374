// The reader-chip transaction and the lower driver. The driver has no USB code of its own: chip frames go to the
// reader's function driver below by synchronous write and read, and its private control codes by synchronous
// device I/O control, all on the device's default I/O target.
#pragma once

#include "core/device_context.h"

// Private control codes of the lower driver (device type 0x22, METHOD_BUFFERED, any access).
#define LOWER_IOCTL_SET_TIMEOUT        0x2220C0u
#define LOWER_IOCTL_GET_VERSION        0x2220C8u
#define LOWER_IOCTL_RESET              0x2220CCu
#define LOWER_IOCTL_GET_UNIT_NUMBER    0x2220D0u
#define LOWER_IOCTL_GET_DEVICE_FLAGS   0x2220D4u
#define LOWER_IOCTL_SESSION_START      0x2220D8u
#define LOWER_IOCTL_SESSION_END        0x2220DCu
#define LOWER_IOCTL_SET_OWNER          0x2220E4u
#define LOWER_IOCTL_SET_SESSION_OWNER  0x2220E8u
#define LOWER_IOCTL_GET_STATUS_WORD    0x2220ECu
#define LOWER_IOCTL_GET_DEVICE_STATUS  0x2220F0u
#define LOWER_IOCTL_GET_FLAGS          0x2220F4u
#define LOWER_IOCTL_RESTART_INTERFACES 0x22210Cu
#define LOWER_IOCTL_GET_READER_CODE    0x222120u
#define LOWER_IOCTL_GET_DESCRIPTOR     0x222124u
#define LOWER_IOCTL_SET_SENSE_PERIOD   0x222128u
#define LOWER_IOCTL_SET_SENSE_MODE     0x22212Cu
#define LOWER_IOCTL_GET_SERIAL_NUMBER  0x222130u
#define LOWER_IOCTL_GET_SENSE_CONFIG   0x222134u
#define LOWER_IOCTL_GET_SENSE_STATUS   0x222138u
#define LOWER_IOCTL_SET_VALUE          0x22213Cu
#define LOWER_IOCTL_GET_PRODUCT_NAME   0x222804u

// Bits of the lower flags word (LOWER_IOCTL_GET_FLAGS).
#define LOWER_FLAG_READER_READY  0x10000u
#define LOWER_FLAG_READER_FAILED 0x40000u

#define CHIP_INFINITE_TIMEOUT 0xFFFFFFFFu

// Sense configuration defaults, kept when the lower driver does not describe it.
#define LOWER_SENSE_IDLE_MS_DEFAULT     60000u
#define LOWER_SENSE_POWER_STATE_DEFAULT 3u

// One complete chip transaction under the command wait lock: time-out to the lower driver, frame out,
// acknowledgement in, answer in. The answer's payload (answer code first) is moved to the start of the answer
// buffer. With an error-number output, malformed and unexpected answers and link faults are reported there and the
// call succeeds (the pass-through channel's numbering); without one they are failures.
NTSTATUS CHIP_ExchangeCommand(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer,
                              ULONG answerSize, PULONG answerLength, ULONG timeoutMs, PULONG errorNumber,
                              PCLIENT_RECORD client);
NTSTATUS CHIP_Transact(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer, ULONG answerSize,
                       PULONG answerLength, ULONG timeoutMs, PULONG errorNumber);
NTSTATUS CHIP_SendCommand(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer,
                          ULONG answerSize, PULONG answerLength, ULONG timeoutMs);

// Sends one request built from a WDM stack location to the lower driver and waits for it; the lower driver's
// status is the result.
NTSTATUS DRV_SendLowerRequest(PDEVICE_CONTEXT device, PIO_STACK_LOCATION location, BOOLEAN synchronous);

NTSTATUS CHIP_WriteFrame(PDEVICE_CONTEXT device, const UCHAR* bytes, ULONG length, PULONG written);
NTSTATUS CHIP_ReadFrame(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG size, PULONG read);
NTSTATUS CHIP_SendLowerIoctl(PDEVICE_CONTEXT device, ULONG code, const VOID* input, ULONG inputLength, PVOID output,
                             ULONG outputLength, PULONG returned);
NTSTATUS CHIP_CheckDeviceAlive(PDEVICE_CONTEXT device);
NTSTATUS CHIP_SendLowerCreateClose(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject, BOOLEAN open);

// Queries and notifications of the lower driver.
NTSTATUS CHIP_SetLowerTimeout(PDEVICE_CONTEXT device, ULONG timeoutMs);
NTSTATUS CHIP_NotifyLowerSessionStart(PDEVICE_CONTEXT device);
NTSTATUS CHIP_NotifyLowerSessionEnd(PDEVICE_CONTEXT device);
NTSTATUS CHIP_QueryLowerStatusWord(PDEVICE_CONTEXT device, PUSHORT statusWord);
NTSTATUS CHIP_QueryLowerFlags(PDEVICE_CONTEXT device, PULONG flags);
NTSTATUS CHIP_QueryReaderType(PDEVICE_CONTEXT device);
NTSTATUS CHIP_QueryReaderCode(PDEVICE_CONTEXT device);
NTSTATUS CHIP_QueryReaderDescriptor(PDEVICE_CONTEXT device, UCHAR selector, PVOID output, ULONG outputSize,
                                    PULONG returned);
NTSTATUS CHIP_GetProductName(PDEVICE_CONTEXT device, PVOID output, ULONG size, PULONG returned);
NTSTATUS CHIP_GetSerialNumber(PDEVICE_CONTEXT device, PCHAR output, ULONG size, PULONG length);
NTSTATUS CHIP_QuerySenseConfig(PDEVICE_CONTEXT device, PUCHAR supported, PULONG idleMs, PULONG sleepState);
NTSTATUS CHIP_QuerySenseStatus(PDEVICE_CONTEXT device, PUCHAR status0, PUCHAR status1, PUCHAR status2, PUCHAR status3,
                               PULONG period);
NTSTATUS CHIP_RefreshSenseStatus(PDEVICE_CONTEXT device, BOOLEAN force);
NTSTATUS CHIP_SetSensePeriod(PDEVICE_CONTEXT device, BOOLEAN enable, ULONG period);
NTSTATUS CHIP_SetSenseMode(PDEVICE_CONTEXT device, BOOLEAN first, BOOLEAN second);
NTSTATUS CHIP_SyncLowerStatus(PDEVICE_CONTEXT device, BOOLEAN wait);
