// Registry configuration of the USB reader driver over the host's registry: defaults, value rules, the reader-kind
// value names and the write-back of run-time settings.
#include "service_registry_fixture.h"
#include "usb_stack_fixture.h"

#include "machine/registry_handles.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(uint8_t(v));
    return bytes;
}

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

std::vector<uint8_t> OrderOf(const DEVICE_CONTEXT& device)
{
    return std::vector<uint8_t>(device.config.pollingOrder.technologies,
                                device.config.pollingOrder.technologies + device.config.pollingOrder.count);
}

std::string Narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

class ConfigTest : public ServiceRegistryTest
{
  protected:
    void SetUp() override
    {
        ServiceRegistryTest::SetUp();
        ResetDriverWideValues();
        handlesAtStart_ = machine::OpenRegistryHandleCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(machine::OpenRegistryHandleCount(), handlesAtStart_) << "registry handles left open";
    }

    static machine::Registry& Registry() { return machine::TheRegistry(); }

    // An empty Parameters key and driver-wide values as a freshly loaded driver holds them.
    static void StartFresh()
    {
        ASSERT_TRUE(Registry().DeleteKeyTree(kParameters));
        ASSERT_TRUE(Registry().CreateKey(kParameters));
        ResetDriverWideValues();
    }

    // The driver-wide values outlive a device. A freshly loaded driver holds what option words of 0 give: let a
    // device that held other words read two zero words. Needs an empty key.
    static void ResetDriverWideValues()
    {
        SetDword(u"107F", 0);
        SetDword(u"107E", 0);
        std::unique_ptr<DEVICE_CONTEXT> scratch = NewDevice(0);
        scratch->config.cardOptionsA = ~0u;
        scratch->config.cardOptionsB = ~0u;
        CFG_ReadCardOptions(scratch.get());
        Registry().DeleteValue(kParameters, u"107F");
        Registry().DeleteValue(kParameters, u"107E");
    }

    static void SetDword(std::u16string_view name, uint32_t value)
    {
        ASSERT_TRUE(Registry().SetDword(kParameters, name, value));
    }

    static void SetBinary(std::u16string_view name, const std::vector<uint8_t>& bytes)
    {
        ASSERT_TRUE(Registry().SetBinary(kParameters, name, bytes));
    }

    static std::optional<uint32_t> Dword(std::u16string_view name) { return Registry().GetDword(kParameters, name); }

    static NTSTATUS ReadAllAtDeviceAdd(PDEVICE_CONTEXT device)
    {
        EXPECT_EQ(CFG_ReadTimeouts(device), STATUS_SUCCESS);
        const NTSTATUS tuning = CFG_ReadTuningValues(device);
        const NTSTATUS options = CFG_ReadCardOptions(device);
        EXPECT_EQ(tuning, options);
        EXPECT_EQ(CFG_ReadPollingIntervals(device), STATUS_SUCCESS);
        return tuning;
    }

    static void ExpectDefaults(const DEVICE_CONTEXT& d)
    {
        const ULONG timeouts[] = {d.config.Timeout001, d.config.Timeout002, d.config.Timeout003, d.config.Timeout004,
                                  d.config.Timeout005, d.config.Timeout006, d.config.Timeout007, d.config.Timeout010,
                                  d.config.Timeout008, d.config.Timeout009};
        const ULONG expected[] = {1000, 1000, 1000, 1000, 20000, 3000, 3000, 15000, 1000, 1000};
        for (size_t i = 0; i < std::size(timeouts); ++i)
            EXPECT_EQ(timeouts[i], expected[i]) << "time-out " << i;
        EXPECT_EQ(d.config.samTimeoutMs, 3000u);
        EXPECT_EQ(d.config.timeoutOptions, 0u);
        EXPECT_EQ(d.config.value041, 20u);
        EXPECT_EQ(d.config.readerOptions, 2u);
        EXPECT_EQ(d.pcsc.tarnAtrLength, 0u);
        EXPECT_EQ(d.pcsc.qantorIcCodeCount, 0u);
        EXPECT_EQ(d.pcsc.qantorCheckTimeoutMs, 100u);
        EXPECT_EQ(d.pcsc.qantorApduTimeoutMs, 400u);
        EXPECT_EQ(d.pcsc.qantorRetryCount, 1u);
        EXPECT_EQ(d.pcsc.qantorCheckCount, 1u);
        EXPECT_EQ(d.pcsc.qantorRetryDelayMs, 0u);
        EXPECT_EQ(d.pcsc.qantorCheckDelayMs, 0u);
        EXPECT_EQ(d.config.cardOptionsA, 0u);
        EXPECT_EQ(d.config.cardOptionsB, 0x4003u);
        EXPECT_EQ(OrderOf(d), Bytes({4, 3, 2, 1}));
        EXPECT_EQ(d.config.mifareEmulation, 1u);
        EXPECT_EQ(d.config.typeBReqAfi, 0xFFFFFFFFu);
        EXPECT_EQ(d.config.typeBAttribInfLength, 0u);
        EXPECT_EQ(d.config.nfcDepAtrReqGbLength, 0u);
        EXPECT_EQ(d.worker.pollIntervalMs, 1000u);
        EXPECT_EQ(d.worker.presenceIntervalMs, 1000u);
        EXPECT_EQ(CFG_GetTypeOneOwnStep(), 0);
        EXPECT_EQ(CFG_GetNoPps(), 0);
        EXPECT_EQ(CFG_GetAlternativeOrder(), 0);
        EXPECT_EQ(CFG_GetSkipProbes(), 0);
        EXPECT_EQ(CFG_GetChipItems(), 1);
        EXPECT_EQ(CFG_GetTargetItems(), 1);
        EXPECT_EQ(CFG_GetTargetResponseWaitCode(), 0);
        EXPECT_EQ(CFG_GetTargetListenSliceCode(), 0);
    }

    size_t handlesAtStart_ = 0;
};

// ---- Defaults and registry failures ----

TEST_F(ConfigTest, EmptyParametersKeyGivesEveryDefault)
{
    auto device = NewDevice();
    EXPECT_EQ(ReadAllAtDeviceAdd(device.get()), STATUS_SUCCESS);
    ExpectDefaults(*device);
}

TEST_F(ConfigTest, WithoutParametersKeyTuningAndCardOptionsFailButFieldsHoldDefaults)
{
    ASSERT_TRUE(Registry().DeleteKeyTree(kParameters));
    auto device = NewDevice();
    EXPECT_EQ(ReadAllAtDeviceAdd(device.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    ExpectDefaults(*device);

    // Writes never create the key.
    EXPECT_FALSE(NT_SUCCESS(CFG_WriteDwordValue(DRV_GetServiceRegistryPath(), u"107F", 1)));
    EXPECT_FALSE(Registry().KeyExists(kParameters));
}

TEST_F(ConfigTest, InjectedRegistryFailuresLeaveDefaults)
{
    constexpr NTSTATUS kFailure = STATUS_INSUFFICIENT_RESOURCES;
    struct Case
    {
        const char* what;
        machine::RegistryFailure failure;
        NTSTATUS status; // of the tuning values and card options
    };
    const Case cases[] = {
        {"Parameters cannot be opened", {machine::RegistryOp::Open, kParameters, std::nullopt, kFailure}, kFailure},
        {"service key cannot be opened",
         {machine::RegistryOp::Open, std::u16string(kService), std::nullopt, kFailure},
         kFailure},
        {"no value can be queried",
         {machine::RegistryOp::QueryValue, kParameters, std::nullopt, kFailure},
         STATUS_SUCCESS},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every value set to something other than its default.
        for (const char16_t* name :
             {u"Timeout001", u"Timeout005", u"Timeout007", u"Timeout009", u"041", u"101F", u"003", u"005", u"007",
              u"008", u"009", u"010", u"107F", u"107E", u"EnableMifareEmulation", u"TypeBReqAFI", u"1051", u"1041"})
            SetDword(name, 3);
        SetDword(u"043", 0x22);
        SetBinary(u"102", Bytes({0x11}));
        SetBinary(u"10D", Bytes({0x22}));
        SetBinary(u"1071", Bytes({1}));
        SetBinary(u"TypeBAttribINF", Bytes({1, 2}));
        SetBinary(u"NfcDepAtrReqGb", Bytes({1, 2}));

        Registry().InjectFailure(c.failure);
        auto device = NewDevice();
        EXPECT_EQ(ReadAllAtDeviceAdd(device.get()), c.status);
        Registry().ClearInjectedFailures();
        ExpectDefaults(*device);
    }
}

TEST_F(ConfigTest, OneFailingValueKeepsItsDefaultAndTheOthersAreRead)
{
    SetDword(u"Timeout001", 11);
    SetDword(u"Timeout002", 22);
    SetDword(u"005", 500);
    SetDword(u"007", 5);
    Registry().InjectFailure({machine::RegistryOp::QueryValue, kParameters, u"Timeout001", STATUS_ACCESS_DENIED});
    Registry().InjectFailure({machine::RegistryOp::QueryValue, kParameters, u"005", STATUS_ACCESS_DENIED});
    auto device = NewDevice();
    EXPECT_EQ(ReadAllAtDeviceAdd(device.get()), STATUS_SUCCESS);
    EXPECT_EQ(device->config.Timeout001, 1000u);
    EXPECT_EQ(device->config.Timeout002, 22u);
    EXPECT_EQ(device->pcsc.qantorApduTimeoutMs, 400u);
    EXPECT_EQ(device->pcsc.qantorRetryCount, 5u);
}

// ---- Single values ----

TEST_F(ConfigTest, DwordReadsAcceptOnlyDwordsThatFitAndWriteOnlyOnSuccess)
{
    struct Case
    {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> data; // empty type 0: no value at all
        NTSTATUS status;
        ULONG value;
    };
    const Case cases[] = {
        {"missing", machine::kRegNone, {}, STATUS_OBJECT_NAME_NOT_FOUND, 0xAAAA},
        {"dword", machine::kRegDword, Bytes({0x78, 0x56, 0x34, 0x12}), STATUS_SUCCESS, 0x12345678},
        {"dword 0", machine::kRegDword, Bytes({0, 0, 0, 0}), STATUS_SUCCESS, 0},
        {"binary of 4 bytes", machine::kRegBinary, Bytes({1, 0, 0, 0}), STATUS_INVALID_PARAMETER, 0xAAAA},
        {"long string", machine::kRegSz, Pattern(40), STATUS_INVALID_PARAMETER, 0xAAAA},
        {"dword of 8 bytes", machine::kRegDword, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), STATUS_SUCCESS, 0x04030201},
        {"dword of 9 bytes", machine::kRegDword, Pattern(9), STATUS_BUFFER_OVERFLOW, 0xAAAA},
        {"dword of 2 bytes", machine::kRegDword, Bytes({1, 2}), STATUS_INVALID_PARAMETER, 0xAAAA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Registry().DeleteValue(kParameters, u"Value");
        if (c.type != machine::kRegNone)
        {
            ASSERT_TRUE(Registry().SetValue(kParameters, u"Value", c.type, c.data));
        }
        ULONG value = 0xAAAA;
        EXPECT_EQ(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"Value", &value), c.status);
        EXPECT_EQ(value, c.value);

        // A stored 0 is a successful read that keeps the caller's value.
        value = 0xAAAA;
        EXPECT_EQ(CFG_ReadDwordIfNonZero(DRV_GetServiceRegistryPath(), u"Value", &value), c.status);
        EXPECT_EQ(value, c.value == 0 ? 0xAAAAu : c.value);
    }
}

TEST_F(ConfigTest, ByteValuesAreCutToTheBufferOrDroppedWhenFourBytesLonger)
{
    struct Case
    {
        const char* name;
        size_t stored;
        ULONG expected; // bytes the field receives
    };
    const Case cases[] = {
        {"TypeBAttribINF", 0, 0},
        {"TypeBAttribINF", 17, 17},
        {"TypeBAttribINF", 256, 256},
        {"TypeBAttribINF", 258, 256},
        {"TypeBAttribINF", 260, 256},
        {"TypeBAttribINF", 261, 0},
        {"TypeBAttribINF", 300, 0},
        {"NfcDepAtrReqGb", 48, 48},
        {"NfcDepAtrReqGb", 52, 48},
        {"NfcDepAtrReqGb", 53, 0},
        {"10D", 256, 256},
        {"10D", 261, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.name << " of " << c.stored << " bytes");
        const std::u16string name(c.name, c.name + std::strlen(c.name));
        const std::vector<uint8_t> stored = Pattern(c.stored);
        SetBinary(name, stored);
        auto device = NewDevice();
        CFG_ReadTuningValues(device.get());
        CFG_ReadCardOptions(device.get());
        const UCHAR* field = name == u"TypeBAttribINF"   ? device->config.typeBAttribInf
                             : name == u"NfcDepAtrReqGb" ? device->config.nfcDepAtrReqGb
                                                         : device->pcsc.qantorIcCodes;
        const ULONG length = name == u"TypeBAttribINF"   ? device->config.typeBAttribInfLength
                             : name == u"NfcDepAtrReqGb" ? device->config.nfcDepAtrReqGbLength
                                                         : device->pcsc.qantorIcCodeCount;
        ASSERT_EQ(length, c.expected);
        if (length != 0)
        {
            EXPECT_EQ(std::memcmp(field, stored.data(), length), 0);
        }
        Registry().DeleteValue(kParameters, name);
    }
}

TEST_F(ConfigTest, ByteReadsRequireTheirTypes)
{
    PCUNICODE_STRING path = DRV_GetServiceRegistryPath();
    ASSERT_TRUE(Registry().SetString(kParameters, u"Text", u"ab"));
    SetBinary(u"Blob", Bytes({1, 2, 3}));
    SetDword(u"Number", 7);
    UCHAR buffer[16];
    ULONG length = 99;
    EXPECT_EQ(CFG_ReadStringValue(path, u"Text", buffer, sizeof buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u); // "ab" and its NUL in UTF-16
    EXPECT_EQ(std::memcmp(buffer, u"ab", 6), 0);
    EXPECT_EQ(CFG_ReadRawValue(path, u"Text", buffer, sizeof buffer, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(CFG_ReadStringValue(path, u"Blob", buffer, sizeof buffer, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CFG_ReadRawValue(path, u"Number", buffer, sizeof buffer, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CFG_ReadRawValue(path, u"Blob", buffer, sizeof buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);

    EXPECT_EQ(CFG_ReadSamCapabilities(nullptr, u"SamCapablities", 0x55), 0x55u);
    SetDword(u"SamCapablities", 0x102);
    EXPECT_EQ(CFG_ReadSamCapabilities(nullptr, u"SamCapablities", 0x55), 0x102u);
}

// ---- Time-outs and tuning values ----

TEST_F(ConfigTest, TimeoutMultiplierScalesEveryTimeoutButTheSamTimeoutInForce)
{
    struct Case
    {
        std::optional<uint32_t> options; // "043"
        std::optional<uint32_t> timeout007;
        ULONG factor;
        ULONG sam;
    };
    const Case cases[] = {
        {0x32, std::nullopt, 3, 3000}, {0x30, std::nullopt, 1, 3000}, {0x02, std::nullopt, 0, 3000},
        {0xF2, 0, 15, 3000},           {0x22, 500, 2, 500},           {std::nullopt, 500, 1, 500},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "043 " << c.options.value_or(~0u));
        Registry().DeleteValue(kParameters, u"043");
        Registry().DeleteValue(kParameters, u"Timeout007");
        if (c.options)
            SetDword(u"043", *c.options);
        if (c.timeout007)
            SetDword(u"Timeout007", *c.timeout007);
        auto device = NewDevice();
        CFG_ReadTimeouts(device.get());
        const ULONG base007 = c.timeout007 && *c.timeout007 != 0 ? *c.timeout007 : 3000;
        EXPECT_EQ(device->config.timeoutOptions, c.options.value_or(0));
        EXPECT_EQ(device->config.Timeout001, 1000 * c.factor);
        EXPECT_EQ(device->config.Timeout005, 20000 * c.factor);
        EXPECT_EQ(device->config.Timeout006, 3000 * c.factor);
        EXPECT_EQ(device->config.Timeout007, base007 * c.factor);
        EXPECT_EQ(device->config.Timeout010, 15000 * c.factor);
        EXPECT_EQ(device->config.Timeout009, 1000 * c.factor);
        EXPECT_EQ(device->config.samTimeoutMs, c.sam);
    }
}

TEST_F(ConfigTest, StoredTimeoutsReplaceDefaultsExceptZero)
{
    const char16_t* names[] = {u"Timeout001", u"Timeout002", u"Timeout003", u"Timeout004", u"Timeout005",
                               u"Timeout006", u"Timeout007", u"Timeout010", u"Timeout008", u"Timeout009"};
    for (size_t i = 0; i < std::size(names); ++i)
        SetDword(names[i], uint32_t(101 + i));
    SetDword(u"Timeout004", 0);
    SetDword(u"041", 0);
    auto device = NewDevice();
    CFG_ReadTimeouts(device.get());
    const ULONG read[] = {device->config.Timeout001, device->config.Timeout002, device->config.Timeout003,
                          device->config.Timeout004, device->config.Timeout005, device->config.Timeout006,
                          device->config.Timeout007, device->config.Timeout010, device->config.Timeout008,
                          device->config.Timeout009};
    const ULONG expected[] = {101, 102, 103, 1000, 105, 106, 107, 108, 109, 110};
    for (size_t i = 0; i < std::size(read); ++i)
        EXPECT_EQ(read[i], expected[i]) << Narrow(names[i]);
    EXPECT_EQ(device->config.samTimeoutMs, 107u);
    EXPECT_EQ(device->config.value041, 20u);
    SetDword(u"041", 7);
    CFG_ReadTimeouts(device.get());
    EXPECT_EQ(device->config.value041, 7u);
}

TEST_F(ConfigTest, QantorValuesAreClamped)
{
    struct Case
    {
        const char16_t* name;
        uint32_t stored;
        ULONG PCSC_STATE::*field;
        ULONG expected;
    };
    const Case cases[] = {
        {u"003", 0, &PCSC_STATE::qantorCheckTimeoutMs, 100},
        {u"003", 150, &PCSC_STATE::qantorCheckTimeoutMs, 150},
        {u"003", 3001, &PCSC_STATE::qantorCheckTimeoutMs, 3000},
        {u"005", 399, &PCSC_STATE::qantorApduTimeoutMs, 400},
        {u"005", 3000, &PCSC_STATE::qantorApduTimeoutMs, 3000},
        {u"005", 0xFFFFFFFF, &PCSC_STATE::qantorApduTimeoutMs, 3000},
        {u"007", 0, &PCSC_STATE::qantorRetryCount, 1},
        {u"007", 11, &PCSC_STATE::qantorRetryCount, 10},
        {u"008", 10, &PCSC_STATE::qantorCheckCount, 10},
        {u"008", 0, &PCSC_STATE::qantorCheckCount, 1},
        {u"009", 10001, &PCSC_STATE::qantorRetryDelayMs, 10000},
        {u"009", 250, &PCSC_STATE::qantorRetryDelayMs, 250},
        {u"010", 10000, &PCSC_STATE::qantorCheckDelayMs, 10000},
        {u"010", 20000, &PCSC_STATE::qantorCheckDelayMs, 10000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << Narrow(c.name) << " = " << c.stored);
        SetDword(c.name, c.stored);
        auto device = NewDevice();
        EXPECT_EQ(CFG_ReadTuningValues(device.get()), STATUS_SUCCESS);
        EXPECT_EQ(device->pcsc.*c.field, c.expected);
        Registry().DeleteValue(kParameters, c.name);
    }
}

TEST_F(ConfigTest, TarnAtrIsStoredInvertedAndReaderOptionsAreReadAsIs)
{
    SetBinary(u"102", Bytes({0xC4, 0x77}));
    SetDword(u"101F", 0);
    auto device = NewDevice();
    ASSERT_EQ(CFG_ReadTuningValues(device.get()), STATUS_SUCCESS);
    ASSERT_EQ(device->pcsc.tarnAtrLength, 2u);
    EXPECT_EQ(device->pcsc.tarnAtr[0], 0x3B);
    EXPECT_EQ(device->pcsc.tarnAtr[1], 0x88);
    EXPECT_EQ(device->config.readerOptions, 0u);

    SetBinary(u"102", Pattern(69)); // too long: the built-in ATR
    CFG_ReadTuningValues(device.get());
    EXPECT_EQ(device->pcsc.tarnAtrLength, 0u);
}

// ---- Card options ----

TEST_F(ConfigTest, PollingOrderFromRegistryKeepsValidEntries)
{
    struct Case
    {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> data;
        std::vector<uint8_t> order;
    };
    const Case cases[] = {
        {"invalid entries dropped", machine::kRegBinary, Bytes({0, 6, 2, 0xFF, 1}), Bytes({2, 1})},
        {"no valid entry", machine::kRegBinary, Bytes({0, 0}), Bytes({4, 3, 2, 1})},
        {"empty", machine::kRegBinary, {}, Bytes({4, 3, 2, 1})},
        {"one", machine::kRegBinary, Bytes({3}), Bytes({3})},
        {"all five", machine::kRegBinary, Bytes({5, 1, 2, 3, 4}), Bytes({5, 1, 2, 3, 4})},
        {"cut to five", machine::kRegBinary, Bytes({1, 1, 1, 1, 0, 2, 2, 2, 2}), Bytes({1, 1, 1, 1})},
        {"too long", machine::kRegBinary, Bytes({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), Bytes({4, 3, 2, 1})},
        {"not binary", machine::kRegDword, Bytes({1, 2, 0, 0}), Bytes({4, 3, 2, 1})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Registry().SetValue(kParameters, u"1071", c.type, c.data));
        auto device = NewDevice(kSecondKind);
        EXPECT_EQ(CFG_ReadCardOptions(device.get()), STATUS_SUCCESS);
        EXPECT_EQ(OrderOf(*device), c.order);
    }
}

TEST_F(ConfigTest, OptionWordADecidesTheBuiltInOrderAndTheDriverWideFlags)
{
    struct Case
    {
        uint32_t a;
        std::optional<uint32_t> ownStepOverride; // "NoType1Tag4TypeA"
        std::optional<uint32_t> noPpsOverride;   // "NoPPSTypeA"
        std::vector<uint8_t> order;
        UCHAR ownStep = 0, noPps = 0, alternative = 0, skipProbes = 0;
    };
    const Case cases[] = {
        {.order = Bytes({4, 3, 2, 1})},
        {.a = 0x800, .order = Bytes({4, 3, 2, 1})},
        {.a = 0x8000, .order = Bytes({3, 4, 2, 1}), .alternative = 1},
        {.a = 0x8800, .order = Bytes({1, 2, 4, 3}), .alternative = 1},
        {.a = 0x2, .order = Bytes({4, 3, 2, 1, 5}), .ownStep = 1},
        {.a = 0x8802, .order = Bytes({1, 2, 4, 3, 5}), .ownStep = 1, .alternative = 1},
        {.a = 0x4004, .order = Bytes({4, 3, 2, 1}), .noPps = 1, .skipProbes = 1},
        {.a = 0x2, .ownStepOverride = 0, .order = Bytes({4, 3, 2, 1})},
        {.ownStepOverride = 0x101, .noPpsOverride = 0x3, .order = Bytes({4, 3, 2, 1, 5}), .ownStep = 1, .noPps = 3},
        {.a = 0x4, .noPpsOverride = 0, .order = Bytes({4, 3, 2, 1})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "107F 0x" << std::hex << c.a);
        StartFresh();
        SetDword(u"107F", c.a);
        if (c.ownStepOverride)
            SetDword(u"NoType1Tag4TypeA", *c.ownStepOverride);
        if (c.noPpsOverride)
            SetDword(u"NoPPSTypeA", *c.noPpsOverride);
        auto device = NewDevice();
        CFG_ReadCardOptions(device.get());
        EXPECT_EQ(device->config.cardOptionsA, c.a);
        EXPECT_EQ(OrderOf(*device), c.order);
        EXPECT_EQ(CFG_GetTypeOneOwnStep(), c.ownStep);
        EXPECT_EQ(CFG_GetNoPps(), c.noPps);
        EXPECT_EQ(CFG_GetAlternativeOrder(), c.alternative);
        EXPECT_EQ(CFG_GetSkipProbes(), c.skipProbes);
    }
}

TEST_F(ConfigTest, MaximumBitRatesReplaceTheirBitsOfOptionWordA)
{
    SetDword(u"107F", 0xFFFFFFFF);
    SetDword(u"MaxBaudrateTypeA", 0xFA); // low 3 bits: 2
    SetDword(u"MaxBaudrateTypeB", 0x5);
    auto device = NewDevice();
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.cardOptionsA, 0xFFC2FFFFu | (5u << 19));

    Registry().DeleteValue(kParameters, u"MaxBaudrateTypeA");
    SetDword(u"107F", 0);
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.cardOptionsA, 5u << 19);
}

TEST_F(ConfigTest, OptionWordBGivesTheDriverWideTargetValues)
{
    struct Case
    {
        uint32_t b;
        UCHAR chipItems, targetItems, responseWait, listenSlice;
    };
    const Case cases[] = {
        {0x4003, 1, 1, 0, 0},
        {0x0, 0, 0, 0, 0},
        {0xF0, 0, 0, 3, 3},
        {0x62, 0, 1, 2, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "107E 0x" << std::hex << c.b);
        StartFresh();
        SetDword(u"107E", c.b);
        auto device = NewDevice();
        CFG_ReadCardOptions(device.get());
        EXPECT_EQ(device->config.cardOptionsB, c.b);
        EXPECT_EQ(CFG_GetChipItems(), c.chipItems);
        EXPECT_EQ(CFG_GetTargetItems(), c.targetItems);
        EXPECT_EQ(CFG_GetTargetResponseWaitCode(), c.responseWait);
        EXPECT_EQ(CFG_GetTargetListenSliceCode(), c.listenSlice);
    }
}

TEST_F(ConfigTest, DriverWideFlagsAreSharedAndFollowTheLastChangedWord)
{
    SetDword(u"107F", 0x2);
    auto first = NewDevice();
    CFG_ReadCardOptions(first.get());
    EXPECT_EQ(CFG_GetTypeOneOwnStep(), 1);

    // A second reader whose word did not change keeps the flag the first one set, and builds its order with it.
    SetDword(u"107F", 0);
    auto second = NewDevice();
    CFG_ReadCardOptions(second.get());
    EXPECT_EQ(CFG_GetTypeOneOwnStep(), 1);
    EXPECT_EQ(OrderOf(*second), Bytes({4, 3, 2, 1, 5}));

    // The first reader sees its word change and recomputes the flag for both.
    CFG_ReadCardOptions(first.get());
    EXPECT_EQ(CFG_GetTypeOneOwnStep(), 0);
    EXPECT_EQ(OrderOf(*first), Bytes({4, 3, 2, 1}));
    CFG_ReadCardOptions(second.get());
    EXPECT_EQ(OrderOf(*second), Bytes({4, 3, 2, 1}));
}

TEST_F(ConfigTest, NfcDepGeneralBytesGivenAtRunTimeAreNotReplaced)
{
    SetBinary(u"NfcDepAtrReqGb", Bytes({1, 2, 3}));
    auto device = NewDevice();
    device->config.nfcDepGbOverride = 1;
    device->config.nfcDepAtrReqGb[0] = 0x99;
    device->config.nfcDepAtrReqGbLength = 1;
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.nfcDepAtrReqGbLength, 1u);
    EXPECT_EQ(device->config.nfcDepAtrReqGb[0], 0x99);

    device->config.nfcDepGbOverride = 0;
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.nfcDepAtrReqGbLength, 3u);
    EXPECT_EQ(device->config.nfcDepAtrReqGb[0], 1);
}

TEST_F(ConfigTest, MifareEmulationAndTypeBValuesAreTakenAsStored)
{
    SetDword(u"EnableMifareEmulation", 0);
    SetDword(u"TypeBReqAFI", 0);
    auto device = NewDevice();
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.mifareEmulation, 0u);
    EXPECT_EQ(device->config.typeBReqAfi, 0u);

    Registry().DeleteValue(kParameters, u"EnableMifareEmulation");
    Registry().DeleteValue(kParameters, u"TypeBReqAFI");
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(device->config.mifareEmulation, 1u);
    EXPECT_EQ(device->config.typeBReqAfi, 0xFFFFFFFFu);
}

// ---- Polling intervals ----

TEST_F(ConfigTest, PollingIntervalCodes)
{
    const struct
    {
        ULONG code;
        ULONG ms;
    } cases[] = {
        {0, 3000},
        {1, 2000},
        {2, 1000},
        {3, 500},
        {4, 200},
        {5, 1000},
        {50, 1000},
        {99, 1000},
        {100, 100},
        {250, 250},
        {86400000, 86400000},
        {86400001, 1000},
        {0xFFFFFFFF, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PCSC_PollingIntervalToMs(c.code), c.ms) << "code " << c.code;
}

TEST_F(ConfigTest, PollingAndPresenceIntervalsFromRegistryAndOverrides)
{
    struct Case
    {
        const char* what;
        std::optional<uint32_t> poll;     // "1041"
        std::optional<uint32_t> presence; // "1051"
        ULONG pollOverride, presenceOverride;
        ULONG pollMs, presenceMs;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, 0, 0, 1000, 1000},
        {"code 4", 4, std::nullopt, 0, 0, 200, 200},
        {"present 0 is code 0", 0, std::nullopt, 0, 0, 3000, 3000},
        {"all ones is not set", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1000, 1000},
        {"unknown code", 50, 250, 0, 0, 1000, 250},
        {"presence of its own", 2, 3, 0, 0, 1000, 500},
        {"poll override", 4, std::nullopt, 700, 0, 700, 700},
        {"both overrides", 4, 3, 700, 900, 700, 900},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Registry().DeleteValue(kParameters, u"1041");
        Registry().DeleteValue(kParameters, u"1051");
        if (c.poll)
            SetDword(u"1041", *c.poll);
        if (c.presence)
            SetDword(u"1051", *c.presence);
        auto device = NewDevice(kSecondKind);
        device->config.pollIntervalOverride = c.pollOverride;
        device->config.presenceIntervalOverride = c.presenceOverride;
        EXPECT_EQ(CFG_ReadPollingIntervals(device.get()), STATUS_SUCCESS);
        EXPECT_EQ(device->worker.pollIntervalMs, c.pollMs);
        EXPECT_EQ(device->worker.presenceIntervalMs, c.presenceMs);
    }
}

// ---- Reader kinds ----

TEST_F(ConfigTest, ReaderKindChoosesTheFirstOrSecondNameOfEachPair)
{
    SetDword(u"1040", 3); // 500 ms
    SetDword(u"1041", 4); // 200 ms
    SetDword(u"1050", 1);
    SetDword(u"1051", 0);
    SetBinary(u"1070", Bytes({1}));
    SetBinary(u"1071", Bytes({2}));
    SetDword(u"1060", 0x20);
    SetDword(u"1061", 0x20);
    const struct
    {
        ULONG flags;
        bool first;
    } cases[] = {{0xC000, true}, {0xFFFFFFFF, true}, {0x8000, false}, {0x4000, false}, {0x0, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "device flags 0x" << std::hex << c.flags);
        auto device = NewDevice(c.flags);
        EXPECT_EQ(CFG_IsFirstReaderKind(device.get()) != 0, c.first);
        CFG_ReadPollingIntervals(device.get());
        CFG_ReadCardOptions(device.get());
        EXPECT_EQ(device->worker.pollIntervalMs, c.first ? 500u : 200u);
        EXPECT_EQ(device->worker.presenceIntervalMs, c.first ? 2000u : 3000u);
        EXPECT_EQ(OrderOf(*device), c.first ? Bytes({1}) : Bytes({2}));

        Registry().DeleteValue(kParameters, u"1030");
        Registry().DeleteValue(kParameters, u"1031");
        EXPECT_NE(CFG_ReadSmartcardDisable(device.get()), 0);
        EXPECT_EQ(Dword(c.first ? u"1030" : u"1031"), 0x20u);
        EXPECT_EQ(Dword(c.first ? u"1031" : u"1030"), std::nullopt);

        const UCHAR order[] = {3, 4};
        EXPECT_EQ(CFG_SetPollingOrder(device.get(), order, sizeof order), STATUS_SUCCESS);
        EXPECT_EQ(OrderOf(*device), Bytes({3, 4}));
        EXPECT_EQ(Registry().GetBinary(kParameters, c.first ? u"1070" : u"1071"), Bytes({3, 4}));
        SetBinary(u"1070", Bytes({1}));
        SetBinary(u"1071", Bytes({2}));
    }
}

TEST_F(ConfigTest, SmartcardSwitchNeedsBit20AndIsEchoed)
{
    const struct
    {
        std::optional<uint32_t> stored; // "1060"
        bool disabled;
    } cases[] = {{0x20, true}, {0xFF, true}, {0x1F, false}, {std::nullopt, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "1060 " << c.stored.value_or(~0u));
        Registry().DeleteValue(kParameters, u"1060");
        if (c.stored)
            SetDword(u"1060", *c.stored);
        auto device = NewDevice(kFirstKind);
        EXPECT_EQ(CFG_ReadSmartcardDisable(device.get()) != 0, c.disabled);
        EXPECT_EQ(Dword(u"1030"), c.disabled ? 0x20u : 0u);
    }
}

TEST_F(ConfigTest, GroupNamesOfThePrivateControls)
{
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupPollInterval, 3)), u"1043");
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupPresenceInterval, 2)), u"1052");
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupSmartcardSwitch, 0)), u"1060");
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupPollingOrder, 1)), u"1071");
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupProximity, 3)), u"1153");
    EXPECT_EQ(std::u16string(CFG_GroupValueName(CfgGroupVoskSpeed, 2)), u"VoskSpeed2");
    EXPECT_EQ(CFG_GroupValueName(CfgGroupVoskSpeed, 4), nullptr);
    EXPECT_EQ(CFG_GroupValueName(CfgGroupCount, 0), nullptr);
}

// ---- Write-back ----

TEST_F(ConfigTest, SetOptionWordWritesTheChosenWordAndReadsItBack)
{
    const struct
    {
        ULONG which;
        const char16_t* name; // null: refused
    } cases[] = {{CFG_OPTION_WORD_A, u"107F"}, {CFG_OPTION_WORD_B, u"107E"}, {0, nullptr}, {3, nullptr}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "which " << c.which);
        StartFresh();
        auto device = NewDevice();
        CFG_ReadCardOptions(device.get());
        const NTSTATUS status = CFG_SetOptionWord(device.get(), c.which, 0x8800);
        if (c.name == nullptr)
        {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(Registry().Values(kParameters).empty());
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Dword(c.name), 0x8800u);
        EXPECT_EQ(c.which == CFG_OPTION_WORD_A ? device->config.cardOptionsA : device->config.cardOptionsB, 0x8800u);
        EXPECT_EQ(OrderOf(*device), c.which == CFG_OPTION_WORD_A ? Bytes({1, 2, 4, 3}) : Bytes({4, 3, 2, 1}));
    }
}

TEST_F(ConfigTest, SetSettingByIdWritesItsValueAndRereadsWhatItAffects)
{
    const struct
    {
        ULONG id;
        const char16_t* name; // null: refused
        ULONG cardOptionsA, cardOptionsB, pollIntervalMs, readerOptions;
    } cases[] = {
        {0x101F, u"101F", 0, 0, 0, 0},         {0x104F, u"104F", 0, 0, 200, 0}, {0x107E, u"107E", 0, 0x20, 0, 0},
        {0x107F, u"107F", 0x20, 0x4003, 0, 0}, {0x1040, nullptr, 0, 0, 0, 0},   {0x107D, nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << c.id);
        StartFresh();
        SetDword(u"1041", 4); // shows whether the intervals were read again
        auto device = NewDevice();
        const NTSTATUS status = CFG_SetSettingById(device.get(), c.id, 0x20);
        EXPECT_EQ(status, c.name ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (c.name)
        {
            EXPECT_EQ(Dword(c.name), 0x20u);
        }
        EXPECT_EQ(Registry().Values(kParameters).size(), c.name ? 2u : 1u);
        EXPECT_EQ(device->config.cardOptionsA, c.cardOptionsA);
        EXPECT_EQ(device->config.cardOptionsB, c.cardOptionsB);
        EXPECT_EQ(device->worker.pollIntervalMs, c.pollIntervalMs);
        EXPECT_EQ(device->config.readerOptions, c.readerOptions); // "101F" waits for the next device add
    }
}

// Callers without the reader's turn only write: the configuration stays as the polling thread last read it until
// its next poll step.
TEST_F(ConfigTest, WritesWithoutTheTurnLeaveTheConfigurationToThePollingThread)
{
    StartFresh();
    auto device = NewDevice();
    CFG_ReadCardOptions(device.get());
    EXPECT_EQ(CFG_WriteOptionWord(CFG_OPTION_WORD_A, 0x8800), STATUS_SUCCESS);
    EXPECT_EQ(CFG_WriteSettingById(CFG_SETTING_CARD_OPTIONS_B, 0x20), STATUS_SUCCESS);
    EXPECT_EQ(CFG_WriteOptionWord(3, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CFG_WriteSettingById(0x1040, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Registry().Values(kParameters).size(), 2u);
    EXPECT_EQ(Dword(u"107F"), 0x8800u);
    EXPECT_EQ(Dword(u"107E"), 0x20u);
    EXPECT_EQ(device->config.cardOptionsA, 0u);
    EXPECT_EQ(device->config.cardOptionsB, CFG_DEFAULT_CARD_OPTIONS_B);
    CFG_ReadCardOptions(device.get()); // the next poll step
    EXPECT_EQ(device->config.cardOptionsA, 0x8800u);
    EXPECT_EQ(device->config.cardOptionsB, 0x20u);
}

TEST_F(ConfigTest, WriteBackReturnsTheRegistryStatus)
{
    auto device = NewDevice();
    CFG_ReadCardOptions(device.get());
    ASSERT_EQ(CFG_SetMifareEmulation(device.get(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Dword(u"EnableMifareEmulation"), 0u);
    EXPECT_EQ(device->config.mifareEmulation, 0u);

    Registry().InjectFailure({machine::RegistryOp::SetValue, kParameters, std::nullopt, STATUS_ACCESS_DENIED});
    // A refused write changes nothing: the cache keeps what the registry holds, as the option word does.
    EXPECT_EQ(CFG_SetMifareEmulation(device.get(), 2), STATUS_ACCESS_DENIED);
    EXPECT_EQ(device->config.mifareEmulation, 0u);
    EXPECT_EQ(CFG_SetOptionWord(device.get(), CFG_OPTION_WORD_A, 0x2), STATUS_ACCESS_DENIED);
    EXPECT_EQ(device->config.cardOptionsA, 0u);
    const UCHAR order[] = {1};
    EXPECT_EQ(CFG_SetPollingOrder(device.get(), order, sizeof order), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OrderOf(*device), Bytes({4, 3, 2, 1}));
    Registry().ClearInjectedFailures();
    // No order a poll step could not run is stored: at most five known technology codes.
    const UCHAR tooLong[] = {1, 2, 3, 4, 5, 1};
    const UCHAR unknown[] = {4, 9};
    EXPECT_EQ(CFG_SetPollingOrder(device.get(), tooLong, sizeof tooLong), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CFG_SetPollingOrder(device.get(), unknown, sizeof unknown), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Registry().QueryValue(kParameters, CFG_ReaderKindValueName(device.get(), CfgGroupPollingOrder)));
    EXPECT_EQ(Dword(u"EnableMifareEmulation"), 0u);
}

// ---- The device's hardware key ----

using ConfigDeviceKeyTest = UsbStackTest;

TEST_F(ConfigDeviceKeyTest, DwordsOfTheHardwareKeyAndItsSubkeys)
{
    InstallParameters();
    PDEVICE_CONTEXT context = Plug();
    ASSERT_NE(context, nullptr) << report_.Describe();
    PDEVICE_OBJECT pdo = context->physicalDevice;
    const std::u16string key = machine::pnp::HardwareKeyPath(kReaderInstance);
    machine::Registry& registry = machine::TheRegistry();
    const size_t handles = machine::OpenRegistryHandleCount();

    ULONG value = 5;
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, nullptr, u"1134", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(CFG_WriteDeviceKeyDword(pdo, nullptr, u"1134", 0x20), STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword(key, u"1134"), 0x20u);
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, nullptr, u"1134", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x20u);
    ASSERT_TRUE(registry.SetBinary(key, u"Blob", Bytes({1, 0, 0, 0})));
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, nullptr, u"Blob", &value), STATUS_INVALID_PARAMETER);

    // A missing subkey is created by the first write and opened by the next.
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, u"Sub", u"X", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CFG_WriteDeviceKeyDword(pdo, u"Sub", u"X", 7), STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword(key + u"\\Sub", u"X"), 7u);
    EXPECT_EQ(CFG_WriteDeviceKeyDword(pdo, u"Sub", u"X", 8), STATUS_SUCCESS);
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, u"Sub", u"X", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(machine::OpenRegistryHandleCount(), handles);
}

} // namespace
