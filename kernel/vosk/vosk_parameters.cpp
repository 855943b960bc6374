#include "vosk/vosk_parameters.h"

#include "core/config.h"
#include "core/trace.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_system.h"

#include <stddef.h>
#include <string.h>

// The defaults, in the field order of VOSK_PARAMETERS.
const VOSK_PARAMETERS VOSK_DEFAULT_PROFILES[VOSK_PROFILE_COUNT] = {
    {131072, 131072, 16, 249, 423750, 5000000, 100000, 0, 40000, 100000, 40000, 100000, 200000, 8, 15, 11, 8, 14,
     1000, 10},
    {131072, 131072, 256, 249, 423750, 5000000, 100000, 0, 20000, 100000, 20000, 100000, 200000, 8, 15, 11, 8, 14,
     1000, 0},
    {131072, 131072, 512, 249, 423750, 5000000, 100000, 0, 3000, 100000, 5000, 100000, 200000, 8, 15, 11, 8, 14,
     1000, 0},
};

namespace
{

// Driver-wide: every device's sessions copy their rows from this table. A spin lock because it must be usable
// before any device exists (a zero lock is a free one); nothing inside it waits or reads the registry.
VOSK_PARAMETERS g_profiles[VOSK_PROFILE_COUNT] = {VOSK_DEFAULT_PROFILES[0], VOSK_DEFAULT_PROFILES[1],
                                                  VOSK_DEFAULT_PROFILES[2]};
KSPIN_LOCK g_profileLock = 0;

constexpr ULONG kRateDivisor = 1000000;
constexpr ULONG kBitsPerAirByte = 8;
constexpr ULONG kRandomSpan = 32768;
constexpr ULONG kRandomScale = 32767;
constexpr ULONG kUsPerMs = 1000;
// IVb needs the peer's turn delay to be plausible before it waits for it.
constexpr ULONG kMaxTurnDelayUs = 1000000;

bool AnyValue(ULONG)
{
    return true;
}
bool BufferSize(ULONG value)
{
    return value <= VOSK_MAX_BUFFER_SIZE;
}
bool Rate(ULONG value)
{
    return value != 0;
}
bool PacketSize(ULONG value)
{
    return value >= VOSK_MESSAGE_HEAD && value <= VOSK_MAX_MESSAGE;
}
bool Window(ULONG value)
{
    return value != 0 && value <= VOSK_MAX_WINDOW;
}

struct TuningField
{
    PCWSTR name;
    size_t offset;
    size_t width;
    bool (*valid)(ULONG cutValue);
};

#define FIELD(name, check) {u## #name, offsetof(VOSK_PARAMETERS, name), sizeof(VOSK_PARAMETERS::name), check}
const TuningField kTuning[VOSK_TUNING_COUNT] = {
    FIELD(_ulSendBufferSize, BufferSize),
    FIELD(_ulRecvBufferSize, BufferSize),
    FIELD(_usPacketNum, Window),
    FIELD(_usPacketSize, PacketSize),
    FIELD(_ulRs, Rate),
    FIELD(_ulWs, Rate),
    FIELD(_ulMaxTObr, AnyValue),
    FIELD(_ulTDb, AnyValue),
    FIELD(_ulTDe, AnyValue),
    FIELD(_ulTDf, AnyValue),
    FIELD(_ulTDg, AnyValue),
    FIELD(_ulTDh, AnyValue),
    FIELD(_ulTDi, AnyValue),
    FIELD(_ucTDab, AnyValue),
    FIELD(_ucTDac, AnyValue),
    FIELD(_ucTDcc, AnyValue),
    FIELD(_ucTDdb, AnyValue),
    FIELD(_ucTDdc, AnyValue),
    FIELD(_ulCommandTout, AnyValue),
    FIELD(_ulSendDelayTime, AnyValue),
};
#undef FIELD

ULONG CutToWidth(ULONG value, size_t width)
{
    return width >= sizeof(ULONG) ? value : value & ((1u << (width * 8)) - 1);
}

// Little-endian host: the low-order bytes of the value are its first bytes.
VOID StoreField(PVOSK_PARAMETERS row, const TuningField& field, ULONG value)
{
    memcpy(reinterpret_cast<PUCHAR>(row) + field.offset, &value, field.width);
}

// The tuning values the registry holds, each cut to its field's width and checked.
struct TuningValues
{
    ULONG values[VOSK_TUNING_COUNT];
    bool found[VOSK_TUNING_COUNT];
};

// Read outside the profile lock: the registry is not read at its level.
TuningValues ReadTuningValues()
{
    TuningValues tuning = {};
    for (ULONG i = 0; i < VOSK_TUNING_COUNT; ++i)
    {
        ULONG value = 0;
        if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), kTuning[i].name, &value)))
            continue;
        tuning.values[i] = CutToWidth(value, kTuning[i].width);
        tuning.found[i] = kTuning[i].valid(tuning.values[i]);
        if (!tuning.found[i])
            DRV_TRACE(nullptr, "VOSK tuning value %u refused (%lu): the profile's value stays", i, tuning.values[i]);
    }
    return tuning;
}

// Stores the registry's tuning into the tunable row and, when asked, copies a row out, in one hold of the lock: a
// copy carries the tuning read for it, whatever changes the table in between.
VOID TuneRow(ULONG copyRow, PVOSK_PARAMETERS copy)
{
    const TuningValues tuning = ReadTuningValues();
    KIRQL irql;
    KeAcquireSpinLock(&g_profileLock, &irql);
    for (ULONG i = 0; i < VOSK_TUNING_COUNT; ++i)
    {
        if (tuning.found[i])
            StoreField(&g_profiles[VOSK_TUNABLE_ROW], kTuning[i], tuning.values[i]);
    }
    if (copy != nullptr)
        *copy = g_profiles[copyRow];
    KeReleaseSpinLock(&g_profileLock, irql);
}

ULONG CeilDivide(ULONG value, ULONG divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

ULONG Minus(ULONG a, ULONG b)
{
    return a > b ? a - b : 0;
}

} // namespace

VOID VOSK_ReadTuning(PCLIENT_RECORD owner, ULONG row)
{
    static_cast<void>(owner);
    if (row != VOSK_TUNABLE_ROW)
        return;
    TuneRow(row, nullptr);
}

VOID VOSK_CopyProfile(ULONG row, PVOSK_PARAMETERS parameters)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_profileLock, &irql);
    *parameters = g_profiles[row];
    KeReleaseSpinLock(&g_profileLock, irql);
}

VOID VOSK_ResetProfiles()
{
    KIRQL irql;
    KeAcquireSpinLock(&g_profileLock, &irql);
    memcpy(g_profiles, VOSK_DEFAULT_PROFILES, sizeof(g_profiles));
    KeReleaseSpinLock(&g_profileLock, irql);
}

INT VOSK_BuildSessionBlocks(PCLIENT_RECORD owner, ULONG row, PVOSK_PARAMETERS local, PVOSK_PARAMETERS peer)
{
    if (row >= VOSK_PROFILE_COUNT)
        return VOSK_ERR_ARGUMENT;
    TuneRow(row, local);
    const ULONG addition = VOSK_GetDelayAddition(owner);
    local->_ulTDb += addition;
    *peer = *local;
    return VOSK_OK;
}

VOID VOSK_SetLinkRates(PVOSK_PARAMETERS local, PVOSK_PARAMETERS peer, ULONG transmissionType)
{
    local->_ulRs = transmissionType == VOSK_TRANSMISSION_424 ? VOSK_RATE_424 : VOSK_RATE_212;
    peer->_ulRs = local->_ulRs;
    peer->_ulWs = local->_ulWs;
}

ULONG VOSK_RfTimeUs(ULONG n, ULONG overhead, ULONG rate)
{
    return rate == 0 ? 0 : CeilDivide((n + overhead) * kBitsPerAirByte * kRateDivisor, rate);
}

ULONG VOSK_HostTimeUs(ULONG n, ULONG overhead, ULONG bits, ULONG rate)
{
    return rate == 0 ? 0 : CeilDivide((n + overhead) * bits * kRateDivisor, rate);
}

ULONG VOSK_CalcSendInterval(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, ULONG a, ULONG b)
{
    const ULONG t = VOSK_RfTimeUs(a, local->_ucTDcc, peer->_ulRs) + peer->_ulTDb +
                    VOSK_HostTimeUs(a, peer->_ucTDdc, peer->_ucTDdb, peer->_ulWs) + peer->_ulTDe;
    const ULONG h = VOSK_HostTimeUs(b, local->_ucTDac, local->_ucTDab, local->_ulWs);
    return Minus(t, h);
}

ULONG VOSK_CalcTurnWait(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, ULONG a, ULONG b,
                        BOOLEAN withTdi)
{
    if (peer->_ulRs == 0 || peer->_ulTDg > kMaxTurnDelayUs)
        return 0;
    const ULONG s = VOSK_RfTimeUs(a, local->_ucTDcc, peer->_ulRs) +
                    VOSK_HostTimeUs(a, local->_ucTDdc, local->_ucTDdb, local->_ulWs) +
                    VOSK_HostTimeUs(b, local->_ucTDac, local->_ucTDab, local->_ulWs);
    if (withTdi && peer->_ulTDg <= local->_ulTDi + s)
        return local->_ulTDi;
    return Minus(peer->_ulTDg, s);
}

ULONG VOSK_RandomPart(ULONG bound, ULONG random)
{
    // Taken in 64 bits so that the part stays within its bound however large the bound is.
    return static_cast<ULONG>(ULONGLONG{random % kRandomSpan} * bound / kRandomScale);
}

VOID VOSK_CalcRecvTimeout(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, BOOLEAN withTdi,
                          PULONG fixedPart, PULONG randomPart)
{
    const ULONG peerPacket = ULONG{peer->_usPacketSize} + 5;
    const ULONG localPacket = ULONG{local->_usPacketSize} + 5;
    ULONG f = VOSK_RfTimeUs(peerPacket, local->_ucTDcc, peer->_ulRs) +
              VOSK_RfTimeUs(localPacket, local->_ucTDcc, peer->_ulRs) + 2 * local->_ulTDb + 2 * peer->_ulTDb +
              VOSK_HostTimeUs(localPacket, local->_ucTDdc, local->_ucTDdb, local->_ulWs) +
              VOSK_HostTimeUs(peerPacket, peer->_ucTDdc, peer->_ucTDdb, peer->_ulWs) + peer->_ulTDh;
    if (withTdi)
        f += peer->_ulTDi;
    const ULONG floor = (3 * local->_ulTDg + 1) / 2;
    if (f < floor)
        f = floor;
    *fixedPart = f;
    *randomPart = VOSK_RandomPart(f < local->_ulMaxTObr ? f : local->_ulMaxTObr, OS_Random());
}

ULONG VOSK_UsToMs(ULONG us)
{
    return CeilDivide(us, kUsPerMs);
}
