// The link's parameter blocks: the profile table, its registry tuning with the values a link cannot run with
// refused, and the waits computed from the two blocks.
#include "service_registry_fixture.h"

#include "vosk/vosk_codes.h"
#include "vosk/vosk_parameters.h"

#include <cstddef>
#include <cstring>
#include <thread>

namespace
{

// The profile table is shared by the whole process and keeps tuned values, so it is reset before
// and after each test. Otherwise one test's registry values would show up in the next.
class TuningTest : public ServiceRegistryTest
{
  protected:
    void SetUp() override
    {
        ServiceRegistryTest::SetUp();
        VOSK_ResetProfiles();
    }
    void TearDown() override { VOSK_ResetProfiles(); }

    // Returns a copy taken through VOSK_CopyProfile, so a test compares a snapshot and not the
    // live row that another thread may be changing.
    static VOSK_PARAMETERS Row(ULONG row)
    {
        VOSK_PARAMETERS parameters{};
        VOSK_CopyProfile(row, &parameters);
        return parameters;
    }

    // Copies a field of 1, 2 or 4 bytes into the low end of a zeroed ULONG, which gives the right
    // number on a little-endian machine. The width must not exceed the size of ULONG.
    static ULONG Field(const VOSK_PARAMETERS& parameters, size_t offset, size_t width)
    {
        ULONG value = 0;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(&parameters) + offset, width);
        return value;
    }
};

// Expands to two initialisers, the offset and the width, so that a table row names its field once
// and the two cannot disagree.
#define AT(field) offsetof(VOSK_PARAMETERS, field), sizeof(VOSK_PARAMETERS::field)

TEST_F(TuningTest, EachFieldFromTheRegistryAndEachUnusableValueRefused)
{
    // One registry value and the field it should reach. For a refused value, the stored number is
    // the default.
    struct Case
    {
        const char16_t* name;
        size_t offset, width;
        uint32_t value;
        uint32_t stored; // what row 1 holds afterwards
    };
    const VOSK_PARAMETERS defaults = VOSK_DEFAULT_PROFILES[VOSK_TUNABLE_ROW];
    // Values are cut to the field's width before the range check. For _usPacketNum, 0x12345
    // becomes 0x2345, or 9029, and is accepted although the full number is above 32768, while
    // 0x10000 becomes 0 and is refused. _ucTDab keeps only the low byte, 7, of 0x107.
    const Case cases[] = {
        {u"_ulSendBufferSize", AT(_ulSendBufferSize), 4096, 4096},
        {u"_ulSendBufferSize", AT(_ulSendBufferSize), 0x100000, 0x100000},
        {u"_ulSendBufferSize", AT(_ulSendBufferSize), 0x100001, defaults._ulSendBufferSize},
        {u"_ulSendBufferSize", AT(_ulSendBufferSize), 0xFFFFFFFF, defaults._ulSendBufferSize},
        {u"_ulRecvBufferSize", AT(_ulRecvBufferSize), 8192, 8192},
        {u"_ulRecvBufferSize", AT(_ulRecvBufferSize), 0x7FFFFFFF, defaults._ulRecvBufferSize},
        {u"_usPacketNum", AT(_usPacketNum), 32768, 32768},
        {u"_usPacketNum", AT(_usPacketNum), 0x12345, 0x2345},
        {u"_usPacketNum", AT(_usPacketNum), 0, defaults._usPacketNum},
        {u"_usPacketNum", AT(_usPacketNum), 32769, defaults._usPacketNum},
        {u"_usPacketNum", AT(_usPacketNum), 0x10000, defaults._usPacketNum},
        {u"_usPacketSize", AT(_usPacketSize), 3, 3},
        {u"_usPacketSize", AT(_usPacketSize), 128, 128},
        {u"_usPacketSize", AT(_usPacketSize), 2, defaults._usPacketSize},
        {u"_usPacketSize", AT(_usPacketSize), 250, defaults._usPacketSize},
        {u"_ulRs", AT(_ulRs), 211875, 211875},
        {u"_ulRs", AT(_ulRs), 0, defaults._ulRs},
        {u"_ulWs", AT(_ulWs), 115200, 115200},
        {u"_ulWs", AT(_ulWs), 0, defaults._ulWs},
        {u"_ulMaxTObr", AT(_ulMaxTObr), 7, 7},
        {u"_ulTDb", AT(_ulTDb), 11, 11},
        {u"_ulTDe", AT(_ulTDe), 12, 12},
        {u"_ulTDf", AT(_ulTDf), 13, 13},
        {u"_ulTDg", AT(_ulTDg), 14, 14},
        {u"_ulTDh", AT(_ulTDh), 0xFFFFFFF0, 0xFFFFFFF0},
        {u"_ulTDi", AT(_ulTDi), 16, 16},
        {u"_ucTDab", AT(_ucTDab), 0x107, 7},
        {u"_ucTDac", AT(_ucTDac), 18, 18},
        {u"_ucTDcc", AT(_ucTDcc), 19, 19},
        {u"_ucTDdb", AT(_ucTDdb), 20, 20},
        {u"_ucTDdc", AT(_ucTDdc), 21, 21},
        {u"_ulCommandTout", AT(_ulCommandTout), 2500, 2500},
        {u"_ulSendDelayTime", AT(_ulSendDelayTime), 5, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                                        << " = " << c.value);
        // The row keeps earlier tuning, so without this reset a refused value would leave the
        // previous case's number in place of the default.
        VOSK_ResetProfiles();
        Set(c.name, c.value);
        VOSK_ReadTuning(nullptr, VOSK_TUNABLE_ROW);
        const VOSK_PARAMETERS row = Row(VOSK_TUNABLE_ROW);
        EXPECT_EQ(Field(row, c.offset, c.width), c.stored);
        // Nothing else of the row moved.
        VOSK_PARAMETERS rest = row;
        // Puts the default back into the one field under test. The whole row must then match the
        // defaults byte for byte, which catches a value written too wide or into a neighbour.
        std::memcpy(reinterpret_cast<uint8_t*>(&rest) + c.offset,
                    reinterpret_cast<const uint8_t*>(&defaults) + c.offset, c.width);
        EXPECT_EQ(std::memcmp(&rest, &defaults, sizeof(rest)), 0);
        // Removes the value, so that the next case reads only its own.
        Set(c.name, std::nullopt);
    }
}

TEST_F(TuningTest, OnlyTheTunableRowTakesTheValuesAndKeepsThem)
{
    Set(u"_ulTDe", 777);
    Set(u"_usPacketNum", 64);
    // Asking for tuning of rows 0 and 2 must change nothing, not even row 1, as the comparison of
    // all three rows shows.
    for (ULONG row : {0u, 2u})
        VOSK_ReadTuning(nullptr, row);
    for (ULONG row : {0u, 1u, 2u})
        {
        const VOSK_PARAMETERS held = Row(row);
        EXPECT_EQ(std::memcmp(&VOSK_DEFAULT_PROFILES[row], &held, sizeof(held)), 0) << row;
    }

    VOSK_PARAMETERS local{}, peer{};
    // Building blocks for row 2 hands out that row's own 3000 and 512, yet it also reads the
    // registry into row 1, which holds 777 afterwards.
    ASSERT_EQ(VOSK_BuildSessionBlocks(nullptr, 2, &local, &peer), VOSK_OK);
    EXPECT_EQ(local._ulTDe, 3000u);
    EXPECT_EQ(local._usPacketNum, 512u);
    EXPECT_EQ(Row(1)._ulTDe, 777u);
    // A value deleted later stays in the row until the driver is loaded again.
    Set(u"_ulTDe", std::nullopt);
    ASSERT_EQ(VOSK_BuildSessionBlocks(nullptr, 1, &local, &peer), VOSK_OK);
    EXPECT_EQ(local._ulTDe, 777u);
    EXPECT_EQ(peer._usPacketNum, 64u);
    // The table has rows 0 to 2, so 3 is the first index refused.
    EXPECT_EQ(VOSK_BuildSessionBlocks(nullptr, 3, &local, &peer), VOSK_ERR_ARGUMENT);
}

TEST_F(TuningTest, RatesAtConnect)
{
    VOSK_PARAMETERS local = VOSK_DEFAULT_PROFILES[1], peer = VOSK_DEFAULT_PROFILES[1];
    // Set on the local side only, so finding this number in the peer block shows that the call
    // copies the host rate across.
    local._ulWs = 1234567;
    // Only type 3 selects the doubled rate. Type 2 and the other values tried, 0 and 7, all give
    // 211875.
    for (const auto& [type, rate] : {std::pair{2u, 211875u}, {3u, 423750u}, {0u, 211875u}, {7u, 211875u}})
    {
        VOSK_SetLinkRates(&local, &peer, type);
        EXPECT_EQ(local._ulRs, rate) << type;
        EXPECT_EQ(peer._ulRs, rate) << type;
        EXPECT_EQ(peer._ulWs, 1234567u);
    }
}

// Two devices opening sessions at once: each copy is the row before or after tuning, never a mix.
TEST_F(TuningTest, CopiesNeverSeeAHalfTunedRow)
{
    // Six fields are tuned together to the same value, so a copy taken halfway through would show
    // a mix of ones and defaults.
    static const char16_t* const kNames[] = {u"_ulTDb", u"_ulTDe", u"_ulTDf", u"_ulTDg", u"_ulTDh", u"_ulTDi"};
    for (const char16_t* name : kNames)
        Set(name, 1);
    VOSK_PARAMETERS tuned = VOSK_DEFAULT_PROFILES[1];
    tuned._ulTDb = tuned._ulTDe = tuned._ulTDf = tuned._ulTDg = tuned._ulTDh = tuned._ulTDi = 1;
    // The session block must be the tuned row every time, even though the third thread keeps
    // restoring the defaults. Reading the registry and copying the row therefore have to happen as
    // one step under the same lock.
    auto open = [&] {
        for (int i = 0; i < 50; ++i)
        {
            VOSK_PARAMETERS local{}, peer{};
            ASSERT_EQ(VOSK_BuildSessionBlocks(nullptr, 1, &local, &peer), VOSK_OK);
            EXPECT_EQ(std::memcmp(&local, &tuned, sizeof(local)), 0);
            const VOSK_PARAMETERS seen = Row(1);
            // This copy is taken separately, and a reset may come in between, so either complete
            // row is right.
            const bool whole = std::memcmp(&seen, &tuned, sizeof(seen)) == 0 ||
                               std::memcmp(&seen, &VOSK_DEFAULT_PROFILES[1], sizeof(seen)) == 0;
            EXPECT_TRUE(whole);
        }
    };
    std::thread first(open);
    std::thread second(open);
    std::thread reset([] {
        for (int i = 0; i < 50; ++i)
            VOSK_ResetProfiles();
    });
    first.join();
    second.join();
    reset.join();
}

// These tests work on local parameter blocks built from the default table, so they need neither
// the registry nor a reset.
class TimingTest : public ::testing::Test
{
  protected:
    // Both sides from the profile, after the device's delay addition, at the rate of transmission type 2.
    static void Blocks(ULONG row, ULONG rate, VOSK_PARAMETERS& local, VOSK_PARAMETERS& peer)
    {
        local = VOSK_DEFAULT_PROFILES[row];
        local._ulTDb += 5000;
        local._ulRs = rate;
        // The peer is copied last, so that it has the added delay and the rate too.
        peer = local;
    }
};

TEST_F(TimingTest, TheAirAndHostTimesRoundUp)
{
    // Bytes plus overhead, times 8 bits, over the rate: 265 * 8 = 2120 bits at 211875 bits per
    // second take 10005.9 us, rounded up to 10006.
    EXPECT_EQ(VOSK_RfTimeUs(254, 11, 211875), 10006u);
    EXPECT_EQ(VOSK_HostTimeUs(254, 14, 8, 5000000), 429u);
    EXPECT_EQ(VOSK_HostTimeUs(0, 0, 8, 8000000), 0u);
    EXPECT_EQ(VOSK_HostTimeUs(1, 0, 8, 8000000), 1u);
    EXPECT_EQ(VOSK_RfTimeUs(1, 0, 8000000), 1u);
    EXPECT_EQ(VOSK_RfTimeUs(1, 0, 8000001), 1u);
    // A rate of 0 (never accepted from the registry or the peer) gives no time rather than a division by zero.
    EXPECT_EQ(VOSK_RfTimeUs(254, 11, 0), 0u);
    EXPECT_EQ(VOSK_HostTimeUs(254, 11, 8, 0), 0u);
    // The products are 32-bit, as the peer computes them: 300 bytes of 255 bits wrap.
    EXPECT_EQ(VOSK_HostTimeUs(300, 0, 255, 1000000), 3486u);
    EXPECT_EQ(VOSK_UsToMs(0), 0u);
    EXPECT_EQ(VOSK_UsToMs(1), 1u);
    EXPECT_EQ(VOSK_UsToMs(35000), 35u);
    EXPECT_EQ(VOSK_UsToMs(35004), 36u);
    // Adding 999 before the division would wrap in 32 bits here, so the rounding up has to work
    // without that overflow.
    EXPECT_EQ(VOSK_UsToMs(0xFFFFFFFFu), 4294968u);
}

TEST_F(TimingTest, TheThreeWaitsOfEachProfile)
{
    // Waits are in microseconds. Without and With stand for the last flag being FALSE or TRUE.
    struct Case
    {
        ULONG row, rate;
        ULONG iva, ivbWithout, ivbWith, tobWithout, tobWith;
    };
    // A 254-byte packet takes 10006 us on air at 211875 and 5003 at 423750. For row 1 the faster
    // rate therefore shortens the send interval by 5003, from 35004 to 30001, lengthens the turn
    // wait by 5003, from 9134 to 14137, and cuts the receive timeout by twice that, 10006. With
    // the flag set, the turn wait is 200000 throughout and the timeout grows by 200000.
    const Case cases[] = {
        {0, 211875, 55004, 29134, 200000, 140870, 340870},
        {1, 211875, 35004, 9134, 200000, 140870, 340870},
        {2, 211875, 18004, 0, 200000, 140870, 340870},
        {1, 423750, 30001, 14137, 200000, 130864, 330864},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " at " << c.rate);
        VOSK_PARAMETERS local{}, peer{};
        Blocks(c.row, c.rate, local, peer);
        EXPECT_EQ(VOSK_CalcSendInterval(&local, &peer, 254, 254), c.iva);
        EXPECT_EQ(VOSK_CalcTurnWait(&local, &peer, 254, 254, FALSE), c.ivbWithout);
        EXPECT_EQ(VOSK_CalcTurnWait(&local, &peer, 254, 254, TRUE), c.ivbWith);
        ULONG fixed = 0, random = 0;
        VOSK_CalcRecvTimeout(&local, &peer, FALSE, &fixed, &random);
        EXPECT_EQ(fixed, c.tobWithout);
        // The random part differs from call to call, so only its upper bound can be checked.
        EXPECT_LE(random, 100000u);
        VOSK_CalcRecvTimeout(&local, &peer, TRUE, &fixed, &random);
        EXPECT_EQ(fixed, c.tobWith);
        EXPECT_LE(random, 100000u);
    }
    VOSK_PARAMETERS local{}, peer{};
    Blocks(1, 211875, local, peer);
    // 35004 us becomes 36 ms, because rounding down to 35 would make the wait too short.
    EXPECT_EQ(VOSK_UsToMs(VOSK_CalcSendInterval(&local, &peer, 254, 254)), 36u);
}

TEST_F(TimingTest, EdgesOfTheWaits)
{
    VOSK_PARAMETERS local{}, peer{};
    Blocks(1, 211875, local, peer);
    // A short packet after a long one: the host link is slower than the air, no interval.
    local._ulWs = 1000;
    // The difference would be negative here, and in unsigned arithmetic it would turn into a huge
    // wait, so 0 is expected.
    EXPECT_EQ(VOSK_CalcSendInterval(&local, &peer, 8, 254), 0u);
    Blocks(1, 211875, local, peer);
    peer._ulRs = 0;
    // A rate of 0 yields no wait at all, even with the flag that otherwise gives 200000.
    EXPECT_EQ(VOSK_CalcTurnWait(&local, &peer, 254, 254, TRUE), 0u);
    Blocks(1, 211875, local, peer);
    // One above the largest peer delay accepted. The call answers 0, and exactly 1000000 is still
    // used below, less 10866, which makes 989134.
    peer._ulTDg = 1000001;
    EXPECT_EQ(VOSK_CalcTurnWait(&local, &peer, 254, 254, TRUE), 0u);
    peer._ulTDg = 1000000;
    EXPECT_EQ(VOSK_CalcTurnWait(&local, &peer, 254, 254, FALSE), 1000000u - 10866u);

    // The fixed part is raised to one and a half of the local turn delay.
    Blocks(1, 211875, local, peer);
    // One and a half times 200001 is 300001.5, rounded up to 300002. That is above the usual
    // 140870, so the minimum takes effect.
    local._ulTDg = 200001;
    ULONG fixed = 0, random = 0;
    VOSK_CalcRecvTimeout(&local, &peer, FALSE, &fixed, &random);
    EXPECT_EQ(fixed, 300002u);
    // A peer delay near 2^32 wraps the sum, as the peer's own arithmetic does.
    Blocks(1, 211875, local, peer);
    peer._ulTDh = 0xFFFFFFFFu;
    VOSK_CalcRecvTimeout(&local, &peer, FALSE, &fixed, &random);
    // 0xFFFFFFFF acts as minus 1 in the 32-bit sum. The 100000 of the default delay drops out and
    // one more is lost, which leaves 40869.
    EXPECT_EQ(fixed, 140870u - 100000u - 1u);
    // The random part may not exceed the fixed part, which at 40869 is a tighter bound than the
    // 100000 of the other cases.
    EXPECT_LE(random, fixed);
}

TEST_F(TimingTest, TheRandomPartStaysWithinItsBound)
{
    // Only the low 15 bits of the second argument count, as a fraction of 32767. So 32767 gives
    // the whole bound, 32768 gives 0, and 16384 gives 100000 * 16384 / 32767, cut down to 50001.
    EXPECT_EQ(VOSK_RandomPart(100000, 0), 0u);
    EXPECT_EQ(VOSK_RandomPart(100000, 32767), 100000u);
    EXPECT_EQ(VOSK_RandomPart(100000, 32768), 0u);
    EXPECT_EQ(VOSK_RandomPart(100000, 16384), 50001u);
    // The bound times 32767 does not fit in 32 bits, so the scaling needs a wider product to
    // return the full bound here.
    EXPECT_EQ(VOSK_RandomPart(0xFFFFFFFFu, 32767), 0xFFFFFFFFu);
    EXPECT_EQ(VOSK_RandomPart(0xFFFFFFFFu, 0xFFFF7FFFu), 0xFFFFFFFFu);
}

} // namespace
