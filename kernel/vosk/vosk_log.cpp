#include "vosk/vosk_log.h"

#include "core/device_mutex.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_session.h"
#include "vosk/vosk_system.h"

#include <ntstrsafe.h>
#include <stdarg.h>
#include <string.h>

namespace
{

// The texts, as bytes of code page 932 (each with its decoded form).
// STATE lines by state.
const char* const kStateLines[VOSK_STATE_COUNT] = {
    "STATE, \x8f\x89\x8a\xfa\x8f\xf3\x91\xd4", // 初期状態
    "STATE, Propose\x91\xd2\x82\xbf\x8f\xf3\x91\xd4", // Propose待ち状態
    "STATE, Propose\x89\x9e\x93\x9a\x8f\xf3\x91\xd4", // Propose応答状態
    "STATE, Propose\x89\x9e\x93\x9a\x91\xd2\x82\xbf\x8f\xf3\x91\xd4", // Propose応答待ち状態
    "STATE, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N\x8f\xf3\x91\xd4", // ハンドシェイク状態
    "STATE, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N\x91\xd2\x82\xbf\x8f\xf3\x91\xd4", // ハンドシェイク待ち状態
    "STATE, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N\x89\x9e\x93\x9a\x91\xd2\x82\xbf\x8f\xf3\x91\xd4", // ハンドシェイク応答待ち状態
    "STATE, \x83" "f\x81[\x83^\x91\x97\x90M\x92\x86\x8f\xf3\x91\xd4", // データ送信中状態
    "STATE, \x83" "f\x81[\x83^\x91\x97\x90M\x90\xd8\x82\xe8\x91\xd6\x82\xa6\x91\xd2\x82\xbf\x8f\xf3\x91\xd4", // データ送信切り替え待ち状態
    "STATE, \x83" "f\x81[\x83^\x8e\xf3\x90M\x92\x86\x8f\xf3\x91\xd4", // データ受信中状態
    "STATE, \x8d\xc4\x91\x97\x83" "f\x81[\x83^\x8e\xf3\x90M\x92\x86\x8f\xf3\x91\xd4", // 再送データ受信中状態
    "STATE, \x8fI\x97\xb9\x8f\xf3\x91\xd4", // 終了状態
};
// SEND and RECV lines by message kind 0 to 6, then the farewell and any other kind; the direction comes first.
const char kSendDirection[] = "SEND";
const char kRecvDirection[] = "RECV";
const char* const kMessageLines[VOSK_MSG_FAREWELL] = {
    "%s, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N, %05d, %d", // ハンドシェイク
    "%s, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N\x89\x9e\x93\x9a, %05d, %d", // ハンドシェイク応答
    "%s, \x83" "f\x81[\x83^\x91\x97\x90M, %05d, %d", // データ送信
    "%s, \x83" "f\x81[\x83^\x91\x97\x90M\x90\xd8\x82\xe8\x91\xd6\x82\xa6" "A, %05d, %d", // データ送信切り替えA
    "%s, \x83" "f\x81[\x83^\x91\x97\x90M\x90\xd8\x82\xe8\x91\xd6\x82\xa6" "B, %05d, %d", // データ送信切り替えB
    "%s, \x83" "f\x81[\x83^\x8d\xc4\x91\x97\x97v\x8b\x81, %05d, %d", // データ再送要求
    "%s, \x83" "f\x81[\x83^\x8d\xc4\x91\x97, %05d, %d", // データ再送
};
const char kFarewellLine[] = "%s, \x83t\x83" "F\x83" "A\x83" "E\x83" "F\x83\x8b[0x%04x], %05d, %d"; // フェアウェル
const char kUndefinedLine[] = "%s, \x96\xa2\x92\xe8\x8b`[0x%02x], %05d, %d"; // 未定義
const char kSwaitIva[] = "SWAIT, IVa\x91\xd2\x82\xbf, %d\n"; // SWAIT, IVa待ち, %d\n
const char kSwaitIvbWithTdi[] = "SWAIT, IVb\x91\xd2\x82\xbf(TDi\x82\xa0\x82\xe8), %d\n"; // SWAIT, IVb待ち(TDiあり), %d\n
const char kSwaitIvbWithoutTdi[] = "SWAIT, IVb\x91\xd2\x82\xbf(TDi\x82\xc8\x82\xb5), %d\n"; // SWAIT, IVb待ち(TDiなし), %d\n
const char kRwaitTobWithTdi[] = "RWAIT, TOb(TObc=%d TOBr=%d TDi\x82\xa0\x82\xe8), %d\n"; // RWAIT, TOb(TObc=%d TOBr=%d TDiあり), %d\n
const char kRwaitTobWithoutTdi[] = "RWAIT, TOb(TObc=%d TOBr=%d TDi\x82\xc8\x82\xb5), %d\n"; // RWAIT, TOb(TObc=%d TOBr=%d TDiなし), %d\n
const char kRwaitFixed[] = "RWAIT, TO(\x8c\xc5\x92\xe8), %d\n"; // RWAIT, TO(固定), %d\n
const char kErrorSyntax[] = "ERROR, \x83V\x83\x93\x83^\x83" "b\x83N\x83X\x83G\x83\x89\x81["; // ERROR, シンタックスエラー
const char kErrorFormat[] = "ERROR, \x83p\x83P\x83" "b\x83g\x83t\x83H\x81[\x83}\x83" "b\x83g\x83G\x83\x89\x81["; // ERROR, パケットフォーマットエラー
const char kErrorTimeout[] = "ERROR, \x8e\xf3\x90M\x83^\x83" "C\x83\x80\x83" "A\x83" "E\x83g(T.O=%d)"; // ERROR, 受信タイムアウト(T.O=%d)
const char kErrorPropose[] = "ERROR, Propose\x89\x9e\x93\x9a\x8e\xf3\x90M\x83^\x83" "C\x83\x80\x83" "A\x83" "E\x83g/\x83G\x83\x89\x81["; // ERROR, Propose応答受信タイムアウト/エラー
const char kErrorOther[] = "ERROR, \x82\xbb\x82\xcc\x91\xbc\x83G\x83\x89\x81[(code=%d)"; // ERROR, その他エラー(code=%d)
const char kWarningDiscarded[] = "\x83p\x83P\x83" "b\x83g\x82\xf0\x94j\x8a\xfc\x82\xb5\x82\xdc\x82\xb5\x82\xbd"; // パケットを破棄しました

const char kNewLine[] = "\n";

PDEVICE_CONTEXT OwnerDevice(PCLIENT_RECORD owner)
{
    return owner == nullptr || owner->device == nullptr ? nullptr : DRV_GetDeviceContext(owner->device);
}

// Whether the owner's mask takes this category; may be asked without the log mutex.
bool CategoryWanted(PCLIENT_RECORD owner, ULONG category)
{
    return owner != nullptr && owner->voskLogMark == 0 && (ReadULongNoFence(&owner->voskLogMask) & category) != 0;
}

// Whether a piece of this category reaches the owner's log; under the log mutex, which guards the storage.
bool Wanted(PCLIENT_RECORD owner, ULONG category)
{
    return CategoryWanted(owner, category) && owner->log.storage != nullptr;
}

VOID PrintV(PCLIENT_RECORD owner, ULONG category, const char* format, va_list args)
{
    if (owner == nullptr)
        return;
    char piece[VOSK_LOG_PIECE_SIZE];
    piece[0] = '\0';
    RtlStringCbVPrintfA(piece, sizeof piece, format, args); // a cut piece is still written
    const size_t length = strlen(piece);
    if (length == 0 || !Wanted(owner, category))
        return;
    RING_Write(&owner->log, reinterpret_cast<const UCHAR*>(piece), static_cast<ULONG>(length), nullptr);
}

USHORT Be16(const UCHAR* bytes)
{
    return static_cast<USHORT>(bytes[0] << 8 | bytes[1]);
}

} // namespace

VOID VOSK_SetupLog(PCLIENT_RECORD client, ULONG mask)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&client->voskLogMask), static_cast<LONG>(mask));
    RING_Init(client, &client->log, VOSK_LOG_SIZE); // without storage there is no log
}

VOID VOSK_FreeLog(PCLIENT_RECORD client)
{
    if (client->log.storage != nullptr)
        RING_Free(&client->log);
}

INT VOSK_ReadLog(PCLIENT_RECORD client, PUCHAR buffer, ULONG n, PULONG count)
{
    ULONG read = 0;
    VOSK_LogLock(client);
    if (client->log.storage != nullptr)
        RING_Read(&client->log, buffer, n, &read);
    VOSK_LogUnlock(client);
    if (count != nullptr)
        *count = read;
    return VOSK_OK;
}

VOID VOSK_LogLock(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device != nullptr)
        ExAcquireFastMutex(&device->vosk.voskLogMutex);
}

VOID VOSK_LogUnlock(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device != nullptr)
        ExReleaseFastMutex(&device->vosk.voskLogMutex);
}

VOID VOSK_LogTimePrefix(PCLIENT_RECORD owner, ULONG category)
{
    if (!Wanted(owner, category))
        return;
    LARGE_INTEGER system;
    LARGE_INTEGER local;
    TIME_FIELDS fields;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, &fields);
    VOSK_LogPrint(owner, category, "%02d:%02d:%02d.%03d, ", fields.Hour, fields.Minute, fields.Second,
                  fields.Milliseconds);
}

VOID VOSK_LogPrint(PCLIENT_RECORD owner, ULONG category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintV(owner, category, format, args);
    va_end(args);
}

VOID VOSK_LogLine(PCLIENT_RECORD owner, ULONG category, const char* format, ...)
{
    if (owner == nullptr)
        return;
    VOSK_LogLock(owner);
    VOSK_LogTimePrefix(owner, category);
    va_list args;
    va_start(args, format);
    PrintV(owner, category, format, args);
    va_end(args);
    VOSK_LogPrint(owner, category, kNewLine);
    VOSK_LogUnlock(owner);
}

VOID VOSK_LogState(PCLIENT_RECORD owner, LONG state)
{
    if (state >= 0 && state < VOSK_STATE_COUNT)
        VOSK_LogLine(owner, VOSK_LOG_STATE, kStateLines[state]);
}

VOID VOSK_LogMessage(PCLIENT_RECORD owner, BOOLEAN sent, const UCHAR* message, ULONG length)
{
    const ULONG category = sent ? VOSK_LOG_SEND : VOSK_LOG_RECV;
    const UCHAR kind = length > 0 ? message[0] : 0xFF;
    const int sequence = length >= VOSK_MESSAGE_HEAD ? Be16(message + 1) : 0;
    const int size = static_cast<int>(length);
    const char* const direction = sent ? kSendDirection : kRecvDirection;
    if (kind < VOSK_MSG_FAREWELL)
        VOSK_LogLine(owner, category, kMessageLines[kind], direction, sequence, size);
    else if (kind == VOSK_MSG_FAREWELL)
        VOSK_LogLine(owner, category, kFarewellLine, direction,
                     length >= VOSK_FAREWELL_SIZE ? Be16(message + VOSK_MESSAGE_HEAD) : 0, sequence, size);
    else
        VOSK_LogLine(owner, category, kUndefinedLine, direction, kind, sequence, size);
}

VOID VOSK_LogError(PCLIENT_RECORD owner, INT code, ULONG waitMs)
{
    switch (code)
    {
        case VOSK_ERR_PROTOCOL: VOSK_LogLine(owner, VOSK_LOG_ERROR, kErrorSyntax); break;
        case VOSK_ERR_BAD_FRAME: VOSK_LogLine(owner, VOSK_LOG_ERROR, kErrorFormat); break;
        case VOSK_ERR_TIMEOUT: VOSK_LogLine(owner, VOSK_LOG_ERROR, kErrorTimeout, static_cast<int>(waitMs)); break;
        case VOSK_ERR_NO_PROPOSE_RESPONSE: VOSK_LogLine(owner, VOSK_LOG_ERROR, kErrorPropose); break;
        default: VOSK_LogLine(owner, VOSK_LOG_ERROR, kErrorOther, code); break;
    }
}

VOID VOSK_LogSendInterval(PCLIENT_RECORD owner, ULONG ms)
{
    VOSK_LogLine(owner, VOSK_LOG_SWAIT_IVA, kSwaitIva, static_cast<int>(ms));
}

VOID VOSK_LogTurnWait(PCLIENT_RECORD owner, BOOLEAN withTdi, ULONG ms)
{
    VOSK_LogLine(owner, VOSK_LOG_SWAIT_IVB, withTdi ? kSwaitIvbWithTdi : kSwaitIvbWithoutTdi, static_cast<int>(ms));
}

VOID VOSK_LogReceiveTimeout(PCLIENT_RECORD owner, BOOLEAN withTdi, ULONG fixedMs, ULONG randomMs)
{
    VOSK_LogLine(owner, VOSK_LOG_RWAIT_TOB, withTdi ? kRwaitTobWithTdi : kRwaitTobWithoutTdi,
                 static_cast<int>(fixedMs), static_cast<int>(randomMs), static_cast<int>(fixedMs + randomMs));
}

VOID VOSK_LogFixedWait(PCLIENT_RECORD owner, ULONG ms)
{
    VOSK_LogLine(owner, VOSK_LOG_RWAIT, kRwaitFixed, static_cast<int>(ms));
}

VOID VOSK_LogFrame(PCLIENT_RECORD owner, ULONG category, const UCHAR* bytes, ULONG length)
{
    if (!CategoryWanted(owner, category))
        return;
    VOSK_LogLock(owner);
    VOSK_LogTimePrefix(owner, category);
    VOSK_LogPrint(owner, category, category == VOSK_LOG_FCMD ? "FCMD, " : "FRES, ");
    for (ULONG i = 0; i < length; ++i)
        VOSK_LogPrint(owner, category, "%02x ", bytes[i]);
    VOSK_LogPrint(owner, category, kNewLine);
    VOSK_LogUnlock(owner);
}

VOID VOSK_LogDiscardedFrame(PCLIENT_RECORD owner)
{
    if (!CategoryWanted(owner, VOSK_LOG_WARNING))
        return;
    VOSK_LogLock(owner);
    VOSK_LogTimePrefix(owner, VOSK_LOG_WARNING);
    VOSK_LogPrint(owner, VOSK_LOG_WARNING, "WARNING, ");
    VOSK_LogPrint(owner, VOSK_LOG_WARNING, kWarningDiscarded);
    VOSK_LogPrint(owner, VOSK_LOG_WARNING, kNewLine);
    VOSK_LogUnlock(owner);
}
