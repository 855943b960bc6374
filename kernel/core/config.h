// Registry configuration of the USB reader driver: the service's Parameters key and the device's hardware key.
//
// Every setting has a default here, so the driver runs with an empty key. The time-outs, the tuning values and the
// Qantor presence values are read at device add; the card options and the polling intervals again at every poll
// step, so that changes to them take effect within one polling interval.
#pragma once

#include "core/device_context.h"

// Default time-outs of the reader-chip commands, in ms.
#define CFG_DEFAULT_TIMEOUT_GENERAL      1000u
#define CFG_DEFAULT_TIMEOUT_MAINTENANCE  20000u
#define CFG_DEFAULT_TIMEOUT_SELF_TEST    3000u
#define CFG_DEFAULT_TIMEOUT_SAM_EXCHANGE 3000u
#define CFG_DEFAULT_TIMEOUT_SAM_SESSION  15000u
#define CFG_DEFAULT_VALUE_041            20u

#define CFG_DEFAULT_READER_OPTIONS   2u      // "101F": IFD type name on, smart-card side not shut out
#define CFG_DEFAULT_CARD_OPTIONS_B   0x4003u // "107E"
#define CFG_DEFAULT_MIFARE_EMULATION 1u
#define CFG_NO_TYPE_B_AFI            0xFFFFFFFFu
#define CFG_DEFAULT_POLL_INTERVAL_MS 1000u
#define CFG_INTERVAL_NOT_SET         0xFFFFFFFFu // an interval value that counts as missing
#define CFG_INTERVAL_MS_MIN          100u        // interval codes from here to the maximum are that many ms
#define CFG_INTERVAL_MS_MAX          86400000u

// Technology codes of a polling order.
#define CFG_TECHNOLOGY_FIRST 1u
#define CFG_TECHNOLOGY_LAST  5u

// "043" (timeoutOptions): bit 1 multiplies the time-outs by bits 4 to 7.
#define CFG_TIMEOUT_MULTIPLY            0x2u
#define CFG_TIMEOUT_MULTIPLIER(options) (((options) >> 4) & 0xFu)

// "101F" (readerOptions).
#define CFG_READER_SHUT_OUT 0x1u // the smart-card side starts shut out
#define CFG_READER_IFD_NAME 0x2u // the IFD type name

// Option word A ("107F") bits taken apart here.
#define CFG_A_TYPE1_OWN_STEP    0x2u
#define CFG_A_NO_PPS            0x4u
#define CFG_A_ORDER_1243        0x800u
#define CFG_A_SKIP_PROBES       0x4000u
#define CFG_A_ALTERNATIVE_ORDER 0x8000u
#define CFG_A_MAX_RATE_A_SHIFT  16
#define CFG_A_MAX_RATE_B_SHIFT  19
#define CFG_A_MAX_RATE_MASK     0x7u

// Option word B ("107E") bits taken apart here.
#define CFG_B_CHIP_ITEMS              0x1u
#define CFG_B_TARGET_ITEMS            0x2u
#define CFG_B_TARGET_RESPONSE_WAIT(b) (((b) >> 4) & 0x3u)
#define CFG_B_TARGET_LISTEN_SLICE(b)  (((b) >> 6) & 0x3u)

// "1060"/"1061": the smart-card side is switched off; "1030"/"1031" echo it.
#define CFG_SMARTCARD_OFF 0x20u

// CFG_SetOptionWord.
#define CFG_OPTION_WORD_A 1u
#define CFG_OPTION_WORD_B 2u

// CFG_SetSettingById: the ids are the value names read as hexadecimal numbers.
#define CFG_SETTING_READER_OPTIONS 0x101Fu
#define CFG_SETTING_104F           0x104Fu
#define CFG_SETTING_CARD_OPTIONS_B 0x107Eu
#define CFG_SETTING_CARD_OPTIONS_A 0x107Fu

// Both reader-kind bits of deviceFlags set: the first kind of reader, which uses the first name of each pair.
#define CFG_READER_KIND_BITS 0xC000u

// Settings with one value name per reader kind. The private I/O controls write four names per group (index 0 to
// 3); the driver reads index 0 on the first kind of reader and index 1 on every other.
typedef enum _CFG_VALUE_GROUP
{
    CfgGroupPollInterval,     // "1040".."1043"
    CfgGroupPresenceInterval, // "1050".."1053"
    CfgGroupSmartcardSwitch,  // "1060".."1063"
    CfgGroupPollingOrder,     // "1070".."1073"
    CfgGroupProximity,        // "1150".."1153"
    CfgGroupVoskSpeed,        // "VoskSpeed0".."VoskSpeed3"
    CfgGroupCount
} CFG_VALUE_GROUP;

BOOLEAN CFG_IsFirstReaderKind(const DEVICE_CONTEXT* device);
// first on the first kind of reader, second on every other.
PCWSTR CFG_PairedValueName(const DEVICE_CONTEXT* device, PCWSTR first, PCWSTR second);
// The index-th name of a group; null for an index above 3 or an unknown group.
PCWSTR CFG_GroupValueName(CFG_VALUE_GROUP group, ULONG index);
// The name of a group that this device reads.
PCWSTR CFG_ReaderKindValueName(const DEVICE_CONTEXT* device, CFG_VALUE_GROUP group);

// The service's registry key as given to driver entry; its "Parameters" subkey holds the settings.
PCUNICODE_STRING DRV_GetServiceRegistryPath();
// Keeps a copy of the service's registry key (cut to the room kept for it).
VOID DRV_SetServiceRegistryPath(PCUNICODE_STRING path);

// ---- Access to single values. path is the service key; values live under its "Parameters" subkey. ----

// Opens the service's Parameters key (never created here); the caller closes the handle with ZwClose.
NTSTATUS CFG_OpenParametersKey(PCUNICODE_STRING path, ACCESS_MASK access, PHANDLE key);

// REG_DWORD; *value is written only on success. Another type gives STATUS_INVALID_PARAMETER; a missing key or
// value the registry's failure.
NTSTATUS CFG_ReadDwordValue(PCUNICODE_STRING path, PCWSTR name, PULONG value);
// As CFG_ReadDwordValue, but a stored 0 leaves *value unchanged.
NTSTATUS CFG_ReadDwordIfNonZero(PCUNICODE_STRING path, PCWSTR name, PULONG value);
// REG_BINARY: copies min(data length, size) bytes. Data longer than size + 4 bytes counts as missing. *length is
// the number of bytes copied, 0 on failure.
NTSTATUS CFG_ReadRawValue(PCUNICODE_STRING path, PCWSTR name, PVOID buffer, ULONG size, PULONG length);
// REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ as raw UTF-16 bytes, with the copy rule of CFG_ReadRawValue.
NTSTATUS CFG_ReadStringValue(PCUNICODE_STRING path, PCWSTR name, PVOID buffer, ULONG size, PULONG length);

// Sets a value under Parameters, which must exist; a failure to open it is returned and nothing is written.
NTSTATUS CFG_WriteValue(PCUNICODE_STRING path, PCWSTR name, ULONG type, const VOID* data, ULONG size);
NTSTATUS CFG_WriteDwordValue(PCUNICODE_STRING path, PCWSTR name, ULONG value);
NTSTATUS CFG_WriteRawValue(PCUNICODE_STRING path, PCWSTR name, const VOID* data, ULONG length);

// REG_DWORD values of the physical device's hardware key, or of its subKey (null: the key itself). Writing creates
// a missing subkey.
NTSTATUS CFG_ReadDeviceKeyDword(PDEVICE_OBJECT physicalDevice, PCWSTR subKey, PCWSTR name, PULONG value);
NTSTATUS CFG_WriteDeviceKeyDword(PDEVICE_OBJECT physicalDevice, PCWSTR subKey, PCWSTR name, ULONG value);

// The DWORD under Parameters, or defaultValue when it cannot be read.
ULONG CFG_ReadSamCapabilities(PDEVICE_CONTEXT device, PCWSTR name, ULONG defaultValue);

// ---- The device's configuration ----

// Time-outs, "043" and "041". Always succeeds.
NTSTATUS CFG_ReadTimeouts(PDEVICE_CONTEXT device);
// "101F", the Tarn ATR, the Qantor IC codes and the Qantor presence values. Fails (with the registry's status)
// only when the Parameters key cannot be opened; the fields then hold their defaults.
NTSTATUS CFG_ReadTuningValues(PDEVICE_CONTEXT device);
// Option words, polling order, Mifare emulation, Type B and NFC-DEP values; recomputes the driver-wide flags when
// an option word changed. Fails like CFG_ReadTuningValues.
NTSTATUS CFG_ReadCardOptions(PDEVICE_CONTEXT device);
// "1060"/"1061" has the smart-card side switched off; echoes the answer into "1030"/"1031".
BOOLEAN CFG_ReadSmartcardDisable(PDEVICE_CONTEXT device);
// pollIntervalMs and presenceIntervalMs, from the run-time overrides or the registry. Always succeeds.
NTSTATUS CFG_ReadPollingIntervals(PDEVICE_CONTEXT device);
// An interval value in ms; 0 when it is missing or holds CFG_INTERVAL_NOT_SET.
ULONG CFG_ReadPollingIntervalValue(PDEVICE_CONTEXT device, PCWSTR name);
// Interval codes: 0 3,000 ms, 1 2,000, 2 1,000, 3 500, 4 200, 100 to 86,400,000 that many ms, else 1,000.
ULONG PCSC_PollingIntervalToMs(ULONG code);

// ---- Write-back of settings changed at run time; each returns the registry write's status ----
//
// The Set functions read what they wrote back into the configuration at once: they are for the polling thread and
// for requests that hold the reader's turn (the polling thread waits meanwhile). A caller without the turn, such as
// a control handle, only writes (CFG_Write...) and leaves the values to the polling thread's next poll step, which
// reads them anyway: the polling thread reads the configuration as it goes and no other thread may rewrite it.

// mifareEmulation takes the value once the registry has it, so that the cache never says what the next start will
// not (written whole: the polling thread reads it).
NTSTATUS CFG_SetMifareEmulation(PDEVICE_CONTEXT device, ULONG value);
// An order that is no valid polling order (CFG_IsValidPollingOrder) is refused with STATUS_INVALID_PARAMETER.
NTSTATUS CFG_SetPollingOrder(PDEVICE_CONTEXT device, const UCHAR* bytes, ULONG length);
// which: CFG_OPTION_WORD_A or CFG_OPTION_WORD_B; anything else STATUS_INVALID_PARAMETER with nothing written.
NTSTATUS CFG_SetOptionWord(PDEVICE_CONTEXT device, ULONG which, ULONG value);
NTSTATUS CFG_WriteOptionWord(ULONG which, ULONG value);
// id: one of CFG_SETTING_*; anything else STATUS_INVALID_PARAMETER. "101F" takes effect at the next device add.
NTSTATUS CFG_SetSettingById(PDEVICE_CONTEXT device, ULONG id, ULONG value);
NTSTATUS CFG_WriteSettingById(ULONG id, ULONG value);

// ---- Checks of values written at run time: no value that would break the next start is stored ----

// At most as many codes as a polling order holds, each a technology code.
BOOLEAN CFG_IsValidPollingOrder(const UCHAR* bytes, ULONG length);
// An interval code the polling thread takes as it stands (never its fallback), or CFG_INTERVAL_NOT_SET.
BOOLEAN CFG_IsValidIntervalCode(ULONG code);
// A run-time interval in ms: 0 (the registry's interval) or one the polling thread takes as it stands.
BOOLEAN CFG_IsValidIntervalOverride(ULONG ms);
// "043" without a time-out multiplier of 0, which would leave every reader-chip command no time at all.
BOOLEAN CFG_IsValidTimeoutOptions(ULONG options);

// ---- Driver-wide values derived from the option words: one set for all readers, recomputed whenever a device
// reads an option word that differs from the one it holds ----

UCHAR CFG_GetTypeOneOwnStep();         // Type 1 is polled in a step of its own, after the built-in order
UCHAR CFG_GetNoPps();                  // no PPS or PSL bit-rate change after activation
UCHAR CFG_GetAlternativeOrder();       // the alternative built-in polling order
UCHAR CFG_GetSkipProbes();             // no probing reads of the card after activation
UCHAR CFG_GetChipItems();              // the chip-items flag of the settings caches
UCHAR CFG_GetTargetItems();            // target mode applies the decoded technology and bit rate
UCHAR CFG_GetTargetResponseWaitCode(); // target mode's 2-bit response-wait selector
UCHAR CFG_GetTargetListenSliceCode();  // target mode's 2-bit listen-slice selector
