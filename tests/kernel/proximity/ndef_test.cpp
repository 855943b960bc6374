// The NDEF layer: publications built into records and messages, cross-checked with vectors an NDEF library made;
// applications' messages validated; received messages reassembled, classified and delivered to the subscriptions
// that match.
#include "proximity_test_support.h"

#include "proximity/nfp.h"

#include <optional>

namespace
{

// GoogleTest makes a new fixture, and so a new device, for each test, so entries and feature bits
// set in one test don't reach the next. Within a test they stay, which matters to tests that call
// Build repeatedly.
class NdefTest : public HostTest
{
  protected:
    // The publication's message built from its payload; nullopt with the status when the build fails.
    std::optional<Bytes> Build(const std::u16string& name, const Bytes& payload, NTSTATUS* status = nullptr)
    {
        // The copy into the entry has no length check, so a caller must keep the payload within
        // the entry's buffer. The longest one used here is NFP_BUFFER_SIZE bytes.
        PNFP_ENTRY entry = device_.Entry(name);
        std::memcpy(entry->payload, payload.data(), payload.size());
        entry->payloadLength = ULONG(payload.size());
        Bytes out(NFP_BUFFER_SIZE);
        ULONG length = 0;
        // The status is handed out before the success check below, so a test of a refused
        // publication can read the exact code even though it gets nullopt.
        const NTSTATUS result = NDEF_BuildPublication(device_.get(), entry, out.data(), ULONG(out.size()), &length);
        if (status != nullptr)
            *status = result;
        if (!NT_SUCCESS(result))
            return std::nullopt;
        // The buffer starts at full size and is cut to the length the builder reported. Without
        // the cut, each comparison with an expected message would fail on the zeros behind it.
        out.resize(length);
        return out;
    }

    ProximityDevice device_;
};

// ---- Building ----

TEST_F(NdefTest, UriPublicationsMatchTheLibraryForEveryIdentifierCode)
{
    const auto vectors = NdefVectors();
    // Fails at once when the vector file has lost rows; the loop alone would pass with fewer codes
    // covered.
    ASSERT_EQ(vectors.at("uri").size(), 37u);
    for (const auto& row : vectors.at("uri"))
    {
        const std::string& uri = row.at("uri");
        SCOPED_TRACE(uri);
        // Without the 8-bit feature bit the text must be UTF-16, so the vector's bytes are widened
        // one by one, which is right for ASCII only.
        const std::optional<Bytes> built = Build(u"Pubs\\WindowsUri", Wide(std::u16string(uri.begin(), uri.end())));
        ASSERT_TRUE(built);
        const Bytes library = Hex(row.at("message"));
        // The lowest code that fits is taken, not the longest prefix: the library prefers the longer "urn:" forms.
        if (uri.starts_with("urn:") && uri.size() > 4 && uri[4] != 'x')
        {
            // 0x13 is code 19, "urn:". Dropping those four characters leaves text such as
            // "epc:id:sgtin", so the rest of the longer prefix is written out in full. A row that
            // is just "urn:", or that goes on with x, takes the other branch and must equal the
            // library's bytes.
            const Bytes expected = Record(kMbMe, NDEF_TNF_WELL_KNOWN, "U", Concat({{0x13}, Ascii(uri.substr(4))}));
            EXPECT_EQ(*built, expected);
            // In a short record, bytes 0 to 3 are the flags, the type length, the payload length
            // and "U", so byte 4 is the identifier code. This proves that the row really differs
            // from the library and that the branch isn't hiding a match.
            EXPECT_NE(library[4], 0x13);
        }
        else {
            EXPECT_EQ(*built, library);
        }
    }
}

TEST_F(NdefTest, UriTextForms)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        ULONG features = 0;
        Bytes expected; // the record's payload: code, then text
        NTSTATUS status = STATUS_SUCCESS;
    };
    // Sizes show the conversion: "tel:0123" comes in as 16 bytes of UTF-16 and leaves as 5, the
    // code 05 and four digits. The three bytes of "abc" are refused because they end in the middle
    // of a character.
    const Case cases[] = {
        {.name = "tel: gets code 5", .payload = Wide(u"tel:0123"), .expected = Concat({{0x05}, Ascii("0123")})},
        {.name = "urn:epc:id: gets code 19, not 30",
         .payload = Wide(u"urn:epc:id:sgtin"),
         .expected = Concat({{0x13}, Ascii("epc:id:sgtin")})},
        {.name = "urn:nfc: gets code 19, not 35",
         .payload = Wide(u"urn:nfc:sn:x"),
         .expected = Concat({{0x13}, Ascii("nfc:sn:x")})},
        {.name = "ftp://ftp. before ftp://", .payload = Wide(u"ftp://ftp.a"), .expected = Concat({{0x08}, Ascii("a")})},
        {.name = "no prefix: kept whole", .payload = Wide(u"geo:1,2"), .expected = Concat({{0x00}, Ascii("geo:1,2")})},
        {.name = "a trailing NUL is not written",
         .payload = Wide(std::u16string(u"tel:1") + u'\0'),
         .expected = Concat({{0x05}, Ascii("1")})},
        {.name = "8-bit text with bit 31 of 991",
         .payload = Ascii("https://x"),
         .features = NFP_FEATURE_TEXT_8BIT,
         .expected = Concat({{0x04}, Ascii("x")})},
        {.name = "half a UTF-16 character is refused", .payload = Ascii("abc"), .status = STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set for every case because the device is shared by all of them. If the 8-bit bit stayed
        // on from the case before, "abc" would be read as three whole characters and the last case
        // would no longer test anything.
        device_->proximity.proximityFeatures = c.features;
        NTSTATUS status = STATUS_SUCCESS;
        const std::optional<Bytes> built = Build(u"Pubs\\WindowsUri:WriteTag", c.payload, &status);
        EXPECT_EQ(status, c.status);
        // A build that fails unexpectedly is already reported by the status comparison, so
        // skipping the bytes here loses nothing.
        if (built) {
            EXPECT_EQ(*built, Record(kMbMe, NDEF_TNF_WELL_KNOWN, "U", c.expected));
        }
    }
}

TEST_F(NdefTest, ShortFormUpTo255PayloadBytes)
{
    // Code byte plus text: 255 bytes in the short form, 256 in the long one.
    const std::optional<Bytes> shortRecord = Build(u"Pubs\\WindowsUri", Wide(std::u16string(254, u'a')));
    ASSERT_TRUE(shortRecord);
    // D1 has the short-record bit 0x10 set, 01 is the type length, FF the payload length 255 and
    // 55 the type "U".
    EXPECT_EQ(Bytes(shortRecord->begin(), shortRecord->begin() + 4), Hex("D1 01 FF 55"));
    const std::optional<Bytes> longRecord = Build(u"Pubs\\WindowsUri", Wide(std::u16string(255, u'a')));
    ASSERT_TRUE(longRecord);
    // One more character makes 256 bytes. C1 is D1 without the bit 0x10, and the length becomes
    // the four big-endian bytes 00 00 01 00, so the header with its type takes 7 bytes instead of
    // 4.
    EXPECT_EQ(Bytes(longRecord->begin(), longRecord->begin() + 7), Hex("C1 01 00 00 01 00 55"));
    EXPECT_EQ(longRecord->size(), 7u + 256u);
}

TEST_F(NdefTest, MimeAndAbsoluteUriPublicationsMatchTheLibrary)
{
    const auto vectors = NdefVectors();
    for (const auto& row : vectors.at("mime"))
    {
        SCOPED_TRACE(row.at("type"));
        const std::string& type = row.at("type");
        // The plain name and the WriteTag name must give identical bytes; the record type is what
        // follows the dot in either.
        for (const char16_t* prefix : {u"Pubs\\WindowsMime.", u"Pubs\\WindowsMime:WriteTag."})
        {
            // The payload goes in as raw bytes: unlike the URI publications, this text isn't
            // converted from UTF-16.
            const std::optional<Bytes> built =
                Build(prefix + std::u16string(type.begin(), type.end()), Hex(row.at("payload")));
            ASSERT_TRUE(built);
            EXPECT_EQ(*built, Hex(row.at("message")));
        }
    }
    // The vector's record type is "Windows.chat": the sub-name of a "Windows." publication is the type.
    for (const auto& row : vectors.at("absolute"))
        for (const char16_t* name : {u"Pubs\\Windows.Windows.chat", u"Pubs\\Windows:WriteTag.Windows.chat"})
        {
            const std::optional<Bytes> built = Build(name, Hex(row.at("payload")));
            ASSERT_TRUE(built);
            EXPECT_EQ(*built, Hex(row.at("message")));
        }
}

TEST_F(NdefTest, PublicationsThatCannotBeBuilt)
{
    struct Case
    {
        const char16_t* name;
        Bytes payload;
        NTSTATUS status;
    };
    // The builder answers STATUS_INVALID_PARAMETER for whatever the validation rejects, where
    // NDEF_ParseMessage itself tells STATUS_NOT_SUPPORTED from STATUS_DATA_ERROR. In the record
    // that runs past its length, three header bytes, one type byte and five payload bytes would
    // need 9 bytes, but only 5 are there.
    const Case cases[] = {
        {u"Pubs\\WindowsMime", Ascii("x"), STATUS_NOT_SUPPORTED}, // no MIME type to write
        {u"Pubs\\Microsoft/NFC", Hex("00 00 00"), STATUS_INVALID_PARAMETER},
        {u"Pubs\\NDEF", Hex("D0 00 00"), STATUS_INVALID_PARAMETER},               // TNF 0
        {u"Pubs\\NDEF", Hex("D1 01 02 54 42 65"), STATUS_INVALID_PARAMETER},      // Text status byte bit 0x40
        {u"Pubs\\NDEF", Hex("D2 01 05 61 62"), STATUS_INVALID_PARAMETER},         // runs past its length
        {u"Pubs\\NDEF:WriteTag", Hex("D4 00 01 00"), STATUS_INVALID_PARAMETER},   // external without type
        {u"Pubs\\NDEF", Bytes(NFP_BUFFER_SIZE, 0xD2), STATUS_BUFFER_OVERFLOW},     // not shorter than the output
    };
    for (const Case& c : cases)
    {
        // The trace needs a narrow string; copying character by character works because the names
        // are plain ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        NTSTATUS status = STATUS_SUCCESS;
        // Only the status counts here, so the returned message is dropped.
        Build(c.name, c.payload, &status);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(NdefTest, ApplicationMessagesAreCopiedWhenTheyValidate)
{
    const auto vectors = NdefVectors();
    for (const char* section : {"text", "smartPoster", "mime"})
        for (const auto& row : vectors.at(section))
        {
            SCOPED_TRACE(row.at("message"));
            const std::optional<Bytes> built = Build(u"Pubs\\NDEF", Hex(row.at("message")));
            ASSERT_TRUE(built);
            EXPECT_EQ(*built, Hex(row.at("message")));
        }
    const Bytes apdu = Hex("00 00 12 34 00 A4 04 00");
    // All eight bytes come back, the four in front of 00 A4 included: the builder neither strips
    // nor wraps them. Comparing the optional directly also fails when nothing was built.
    EXPECT_EQ(Build(u"Pubs\\Microsoft/NFC", apdu), apdu);
}

TEST_F(NdefTest, LaunchAppPayload)
{
    // Arguments A, platform P, application id I.
    const Bytes text = Ascii("args\tWindows\t{app}");
    // The order changes from text to payload: first the number of platform pairs in two bytes,
    // then each platform and application id behind a one-byte length, and last the arguments
    // behind a two-byte length. For this text that is 2 + 1 + 7 + 1 + 5 + 2 + 4 = 22 bytes.
    const Bytes payload = Concat({Hex("00 01"), {7}, Ascii("Windows"), {5}, Ascii("{app}"), Hex("00 04"), Ascii("args")});
    const std::optional<Bytes> built = Build(u"Pubs\\LaunchApp:WriteTag", text);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, Record(kMbMe, NDEF_TNF_ABSOLUTE, "windows.com/LaunchApp", payload));
    EXPECT_EQ(Build(u"Pubs\\LaunchApp:WriteTag", Wide(u"args\tWindows\t{app}")), built)
        << "UTF-16 text is narrowed";

    struct Case
    {
        const char* name;
        Bytes text;
        NTSTATUS status;
        // Stays empty for the refused cases, whose output isn't compared.
        Bytes payload = {};
    };
    // After the arguments the fields must come in pairs, so two or four fields fail while three or
    // five pass, and one trailing separator opens no new field. The NUL case gives its length, 9,
    // because the string would otherwise end at the first NUL. A platform of 256 bytes doesn't fit
    // its one-byte length. The last two texts are both 3,001 characters, 4 + 2,997, and are
    // refused in either encoding.
    const Case cases[] = {
        {"two pairs, NUL separators", Ascii(std::string("a\0P\0I\0Q\0J", 9)), STATUS_SUCCESS,
         Concat({Hex("00 02 01"), Ascii("P"), {1}, Ascii("I"), {1}, Ascii("Q"), {1}, Ascii("J"), Hex("00 01"),
                 Ascii("a")})},
        {"a trailing separator", Ascii("a\tP\tI\t"), STATUS_SUCCESS,
         Concat({Hex("00 01 01"), Ascii("P"), {1}, Ascii("I"), Hex("00 01"), Ascii("a")})},
        {"two fields", Ascii("a\tP"), STATUS_INVALID_PARAMETER},
        {"four fields", Ascii("a\tP\tI\tQ"), STATUS_INVALID_PARAMETER},
        {"an empty platform", Ascii("a\t\tI"), STATUS_INVALID_PARAMETER},
        {"a platform of 256 bytes", Concat({Ascii("a\t"), Bytes(256, 'p'), Ascii("\tI")}), STATUS_INVALID_PARAMETER},
        {"3,001 bytes of 8-bit text", Concat({Ascii("a\tP\t"), Bytes(2997, 'i')}), STATUS_INVALID_PARAMETER},
        {"UTF-16 text of 6,002 bytes", Concat({Wide(u"a\tP\t"), Wide(std::u16string(2997, u'i'))}),
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes out(NFP_BUFFER_SIZE);
        ULONG length = 0;
        EXPECT_EQ(NDEF_BuildLaunchAppPayload(c.text.data(), ULONG(c.text.size()), out.data(), ULONG(out.size()),
                                             &length),
                  c.status);
        // The length is meaningful only after a success, so the output is compared only then.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.payload);
        }
    }
}

// ---- Validating and reading records ----

TEST_F(NdefTest, ApplicationMessageValidation)
{
    struct Case
    {
        const char* name;
        Bytes message;
        NTSTATUS status;
        ULONG features = 0;
    };
    // The wrapping length shows why bounds need care: six header bytes and one type byte plus
    // FFFFFFFF come to 6 in 32 bits, which would seem to fit the 9 bytes given. In the first Smart
    // Poster the inner URI record is complete but has no payload, so it is unsupported; in the
    // second the inner record claims 5 bytes where 1 is left, so the data is broken.
    const Case cases[] = {
        {"one short record", Hex("D1 01 01 55 00"), STATUS_SUCCESS},
        {"an empty message", {}, STATUS_DATA_ERROR},
        {"two bytes", Hex("D1 01"), STATUS_DATA_ERROR},
        {"a long length cut short", Hex("C1 01 00 00"), STATUS_DATA_ERROR},
        {"the ID length byte missing", Hex("99 01 01"), STATUS_DATA_ERROR},
        {"a payload length that would wrap", Hex("C2 01 FF FF FF FF 61 62 63"), STATUS_DATA_ERROR},
        {"ME ends the walk", Hex("D1 01 01 55 00 FF FF"), STATUS_SUCCESS},
        {"records end exactly without ME", Hex("91 01 01 55 00 11 01 01 55 00"), STATUS_SUCCESS},
        {"one byte left behind the last record", Hex("91 01 01 55 00 11"), STATUS_DATA_ERROR},
        {"TNF 0", Hex("D0 00 00"), STATUS_NOT_SUPPORTED},
        {"TNF 7", Hex("D7 00 00"), STATUS_NOT_SUPPORTED},
        {"external without type", Hex("D4 00 00"), STATUS_NOT_SUPPORTED},
        {"unchanged without bit 30", Hex("92 01 01 61 00 56 00 01 00"), STATUS_NOT_SUPPORTED},
        {"unchanged first", Hex("D6 00 01 00"), STATUS_DATA_ERROR, NFP_FEATURE_CHUNKED_RECORDS},
        {"unchanged later with bit 30", Hex("B2 01 01 61 00 56 00 01 00"), STATUS_SUCCESS,
         NFP_FEATURE_CHUNKED_RECORDS},
        {"a Text record's reserved bit", Hex("D1 01 02 54 42 65"), STATUS_DATA_ERROR},
        {"an empty Text record", Hex("D1 01 00 54"), STATUS_SUCCESS},
        {"a Smart Poster with an empty record inside", Hex("D1 02 04 53 70 D1 01 00 55"), STATUS_NOT_SUPPORTED},
        {"a Smart Poster whose record runs past it", Hex("D1 02 05 53 70 D1 01 05 55 00"), STATUS_DATA_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rewritten per case, since the same record of type "unchanged" is refused or accepted
        // depending on this bit alone.
        device_->proximity.proximityFeatures = c.features;
        // Exactly the message's bytes: anything read past them is an error the sanitizers see.
        auto exact = std::make_unique<uint8_t[]>(c.message.size() + 1);
        if (!c.message.empty())
            std::memcpy(exact.get(), c.message.data(), c.message.size());
        // The empty message is passed as a null pointer with length 0, so the parser has to reject
        // it by length before it reads a byte.
        EXPECT_EQ(NDEF_ParseMessage(device_.get(), c.message.empty() ? nullptr : exact.get(),
                                    ULONG(c.message.size())),
                  c.status);
    }
}

TEST_F(NdefTest, RecordHeaderForms)
{
    // 99 is the message-begin bit 0x80, the short form 0x10, the ID-length bit 0x08 and TNF 1. The
    // lengths 2, 3 and 1 follow, so the type starts at offset 4, the ID at 6 and the payload at 7,
    // and the record ends at 10.
    const Bytes record = Hex("99 02 03 01 54 78 49 61 62 63"); // SR, IL, type "Tx", ID "I", payload "abc"
    NDEF_RECORD parsed;
    ASSERT_EQ(NDEF_ParseRecord(record.data(), record.size(), &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.tnf, 1);
    EXPECT_EQ(parsed.typeLength, 2u);
    EXPECT_EQ(parsed.idLength, 1u);
    EXPECT_EQ(parsed.payloadLength, 3u);
    // The parsed pointers lead into the caller's buffer and nothing is copied, so that buffer must
    // outlive the parsed record.
    EXPECT_EQ(parsed.type, record.data() + 4);
    EXPECT_EQ(parsed.id, record.data() + 6);
    EXPECT_EQ(parsed.payload, record.data() + 7);
    EXPECT_EQ(parsed.length, record.size());
    // A bound below the record, or below 3, is an error; the fields read so far are still set.
    EXPECT_EQ(NDEF_ParseRecord(record.data(), record.size() - 1, &parsed), STATUS_DATA_ERROR);
    EXPECT_EQ(parsed.payloadLength, 3u);
    // The earlier successful call had set this pointer, so null shows that the failing call
    // cleared it and left no stale payload behind.
    EXPECT_EQ(parsed.payload, nullptr);
    EXPECT_EQ(NDEF_ParseRecord(record.data(), 2, &parsed), STATUS_DATA_ERROR);
    // 36 is the chunk bit 0x20, the short form 0x10 and TNF 6. Parsing a single record accepts it;
    // whether a chunk may stand at that place is decided for the whole message.
    const Bytes chunk = Hex("36 00 02 61 62");
    ASSERT_EQ(NDEF_ParseRecord(chunk.data(), chunk.size(), &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed.chunk);
    EXPECT_EQ(parsed.tnf, NDEF_TNF_UNCHANGED);
}

TEST_F(NdefTest, UriDecoding)
{
    const auto vectors = NdefVectors();
    for (const auto& row : vectors.at("uri"))
    {
        const Bytes message = Hex(row.at("message"));
        NDEF_RECORD record;
        ASSERT_EQ(NDEF_ParseRecord(message.data(), message.size(), &record), STATUS_SUCCESS);
        WCHAR text[400];
        ULONG bytes = 0;
        const CHAR* prefix = nullptr;
        ULONG prefixLength = 0;
        ASSERT_EQ(NDEF_DecodeUri(device_.get(), record.payload, record.payloadLength, text, sizeof text, &bytes,
                                 &prefix, &prefixLength),
                  STATUS_SUCCESS);
        const std::string& uri = row.at("uri");
        // The byte count includes the terminator: "tel:0123" gives 18 bytes, which is 9 UTF-16
        // units with the NUL.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text), bytes / 2), std::u16string(uri.begin(), uri.end()) + u'\0');
        // The prefix is also returned by itself and must be the table's entry for the payload's
        // first byte.
        EXPECT_EQ(std::string(prefix, prefixLength), std::string(NDEF_UriPrefix(record.payload[0])));
    }
    WCHAR text[9]; // exactly tel:1234 and its terminator
    ULONG bytes = 0;
    // Hex 24 is 36, one above the last code with a prefix. The result is just "ab" and its NUL,
    // and the null pointers in the call show that the prefix outputs are optional.
    const Bytes above = Hex("24 61 62");
    ASSERT_EQ(NDEF_DecodeUri(device_.get(), above.data(), 3, text, sizeof text, &bytes, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text), 3), std::u16string(u"ab\0", 3))
        << "a code above 35 takes no prefix";
    // The prefix "tel:" and four digits are 8 characters, 9 with the NUL, so 18 bytes in UTF-16. A
    // buffer of 16 would hold the text but not its terminator, and that is refused too.
    const Bytes tel = Hex("05 31 32 33 34");
    EXPECT_EQ(NDEF_DecodeUri(device_.get(), tel.data(), 5, text, 16, &bytes, nullptr, nullptr), STATUS_NOT_SUPPORTED)
        << "tel:1234 and its terminator need 18 bytes";
    EXPECT_EQ(NDEF_DecodeUri(device_.get(), tel.data(), 5, text, 18, &bytes, nullptr, nullptr), STATUS_SUCCESS);
    // A payload of no bytes doesn't even hold the identifier code.
    EXPECT_EQ(NDEF_DecodeUri(device_.get(), tel.data(), 0, text, 18, &bytes, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    device_->proximity.proximityFeatures = NFP_FEATURE_TEXT_8BIT;
    ASSERT_EQ(NDEF_DecodeUri(device_.get(), tel.data(), 5, text, 18, &bytes, nullptr, nullptr), STATUS_SUCCESS);
    // With the 8-bit bit the same text takes one byte per character, 8 and the NUL.
    EXPECT_EQ(bytes, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 9), std::string("tel:1234\0", 9));
}

// ---- Receiving ----

Bytes Chunked(std::string_view type, size_t chunks, size_t each)
{
    Bytes message;
    for (size_t i = 0; i < chunks; ++i)
    {
        const bool first = i == 0;
        const bool last = i + 1 == chunks;
        // For three chunks the flags come out as B2, 36 and 56: begin with the chunk bit, chunk
        // bit alone, then end without it. A single chunk gives D2, an ordinary record.
        const uint8_t flags = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0x20) | 0x10 | (first ? 2 : 6));
        message.push_back(flags);
        message.push_back(first ? uint8_t(type.size()) : 0);
        message.push_back(uint8_t(each));
        if (first)
            message.insert(message.end(), type.begin(), type.end());
        // Each chunk is filled with its own letter, so a joined payload shows a lost or swapped
        // chunk.
        message.insert(message.end(), each, uint8_t('a' + i));
    }
    return message;
}

TEST_F(NdefTest, EachSubscriptionGetsItsOwnMessage)
{
    const Bytes mime = Record(kMbMe, NDEF_TNF_MEDIA, "text/plain", Ascii("hello"));
    const Bytes external = Record(kMbMe, NDEF_TNF_EXTERNAL, "example.com:Thing", Ascii("x"));
    const Bytes absolute = Record(kMbMe, NDEF_TNF_ABSOLUTE, "chat", Ascii("hi"));
    const Bytes poster = Hex(NdefVectors().at("smartPoster")[0].at("message")); // "T" then "U" tel:0123
    const Bytes text = Hex(NdefVectors().at("text")[0].at("message"));
    const Bytes unknown = Record(kMbMe, NDEF_TNF_UNKNOWN, "", Ascii("?"));
    const Bytes oob = Ascii("oob data");
    // The two records carry the begin bit and the end bit separately and so form one message. The
    // odd capitals in the second type check that the Bluetooth type is matched without regard to
    // case.
    const Bytes handover = Concat({Record(0x80, NDEF_TNF_WELL_KNOWN, "Hs", Hex("12")),
                                   Record(0x40, NDEF_TNF_MEDIA, "Application/VND.Bluetooth.EP.OOB", oob)});
    // A subscription to any MIME type can't know the type beforehand, so it is put in front of the
    // payload in a field of fixed width, padded with zeros. The payload therefore starts at the
    // same offset whatever the type's length.
    Bytes mimeField(NDEF_MIME_FIELD, 0);
    std::memcpy(mimeField.data(), "text/plain", 10);
    struct Case
    {
        const char* name;
        Bytes message;
        const char16_t* subscription;
        std::optional<Bytes> expected; // nullopt: nothing delivered
        ULONG features = 0;
    };
    // The NDEF forms get the whole message, while the WindowsMime, Windows, WindowsUri and Pairing
    // forms get only the content taken out of it. The matching differs as well: NDEF:MIME.
    // respects case and NDEF:ext. ignores it.
    const Case cases[] = {
        {"NDEF takes any message as received", mime, u"Subs\\NDEF", mime},
        {"a MIME type", mime, u"Subs\\WindowsMime.text/plain", Ascii("hello")},
        {"another MIME type", mime, u"Subs\\WindowsMime.text/html", std::nullopt},
        {"any MIME type: the type in 256 bytes, then the payload", mime, u"Subs\\WindowsMime",
         Concat({mimeField, Ascii("hello")})},
        {"NDEF:MIME. compares exactly", mime, u"Subs\\NDEF:MIME.Text/Plain", std::nullopt},
        {"NDEF:MIME.", mime, u"Subs\\NDEF:MIME.text/plain", mime},
        {"NDEF:ext. folds case", external, u"Subs\\NDEF:ext.EXAMPLE.com:thing", external},
        {"NDEF:ext. of another type", external, u"Subs\\NDEF:ext.example.com:Other", std::nullopt},
        {"Windows. gets the absolute URI's payload", absolute, u"Subs\\Windows.chat", Ascii("hi")},
        {"Windows. of another type", absolute, u"Subs\\Windows.talk", std::nullopt},
        {"NDEF:URI.", absolute, u"Subs\\NDEF:URI.chat", absolute},
        {"a Smart Poster's URI as UTF-16", poster, u"Subs\\WindowsUri", Wide(std::u16string(u"tel:0123") + u'\0')},
        {"and as 8-bit text with bit 31 of 991", poster, u"Subs\\WindowsUri", Ascii(std::string("tel:0123\0", 9)),
         NFP_FEATURE_TEXT_8BIT},
        {"a Text record is no URI", text, u"Subs\\WindowsUri", std::nullopt},
        {"NDEF:wkt takes every well-known type", text, u"Subs\\NDEF:wkt", text},
        {"NDEF:wkt.T", text, u"Subs\\NDEF:wkt.T", text},
        {"NDEF:wkt.U", text, u"Subs\\NDEF:wkt.U", std::nullopt},
        {"NDEF:Unknown", unknown, u"Subs\\NDEF:Unknown", unknown},
        {"Bluetooth behind a Handover Select, any case", handover, u"Subs\\Pairing:Bluetooth", oob},
        {"Bluetooth as the first record", Record(kMbMe, NDEF_TNF_MEDIA, "application/vnd.bluetooth.ep.oob", oob),
         u"Subs\\Pairing:Bluetooth", oob},
        {"no Bluetooth record", text, u"Subs\\Pairing:Bluetooth", std::nullopt},
        {"arrivals are not messages", mime, u"Subs\\DeviceArrived", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A device per case keeps one case's subscription and feature bits from affecting the
        // next.
        ProximityDevice device;
        device->proximity.proximityFeatures = c.features;
        PNFP_ENTRY entry = device.Entry(c.subscription);
        // A message that matches no subscription is still received successfully; only the queue
        // tells the difference.
        ASSERT_EQ(device.Receive(c.message), STATUS_SUCCESS);
        const std::vector<Bytes> queue = ProximityDevice::Queue(entry);
        if (!c.expected) {
            EXPECT_TRUE(queue.empty());
        }
        else
        {
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_EQ(queue[0], *c.expected);
            EXPECT_EQ(Bytes(entry->payload, entry->payload + entry->payloadLength), *c.expected)
                << "the last message stays in the entry";
        }
    }
}

TEST_F(NdefTest, ChunkedRecordsAreReassembledWithBit30Only)
{
    // Three chunks of 100 bytes make 319 bytes as received: 3 + 10 + 100 for the first, which
    // carries the type, and 103 for each of the others.
    const Bytes chunks = Chunked("text/plain", 3, 100);
    for (ULONG features : {0u, NFP_FEATURE_CHUNKED_RECORDS})
    {
        SCOPED_TRACE(features);
        ProximityDevice device;
        device->proximity.proximityFeatures = features;
        PNFP_ENTRY mime = device.Entry(u"Subs\\WindowsMime.text/plain");
        PNFP_ENTRY ndef = device.Entry(u"Subs\\NDEF", 2);
        const NTSTATUS status = device.Receive(chunks);
        if (features == 0)
        {
            // Without the bit the whole message is refused, so even the NDEF subscription, which
            // would take the chunks unchanged, gets nothing.
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
            EXPECT_TRUE(ProximityDevice::Queue(mime).empty());
            EXPECT_TRUE(ProximityDevice::Queue(ndef).empty());
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        const Bytes joined = Concat({Bytes(100, 'a'), Bytes(100, 'b'), Bytes(100, 'c')});
        EXPECT_EQ(ProximityDevice::Queue(mime), std::vector<Bytes>{joined});
        EXPECT_EQ(ProximityDevice::Queue(ndef), std::vector<Bytes>{chunks}) << "NDEF gets the chunks as received";
        // 300 bytes do not fit the short form: the record grew by three bytes.
        const NDEF_RECEIVED_STORE& store = device->proximity.received;
        // The store holds the joined record, 6 + 10 + 300 = 316 bytes, so it is shorter than the
        // 319 received although its header grew. The NDEF delivery above therefore can't have come
        // from these bytes.
        EXPECT_EQ(Bytes(store.message, store.message + store.messageLength),
                  Record(kMbMe, NDEF_TNF_MEDIA, "text/plain", joined));
    }
}

TEST_F(NdefTest, ChunksBelow256BytesKeepTheShortForm)
{
    ProximityDevice device;
    device->proximity.proximityFeatures = NFP_FEATURE_CHUNKED_RECORDS;
    PNFP_ENTRY entry = device.Entry(u"Subs\\WindowsMime.a/b");
    ASSERT_EQ(device.Receive(Chunked("a/b", 2, 20)), STATUS_SUCCESS);
    const NDEF_RECEIVED_STORE& store = device->proximity.received;
    // Two chunks of 20 join to 40 bytes, so the length still fits one byte: 3 + 3 + 40 = 46 bytes
    // in place of the 49 received.
    EXPECT_EQ(Bytes(store.message, store.message + store.messageLength),
              Record(kMbMe, NDEF_TNF_MEDIA, "a/b", Concat({Bytes(20, 'a'), Bytes(20, 'b')})));
    EXPECT_EQ(ProximityDevice::Queue(entry).size(), 1u);
}

TEST_F(NdefTest, MalformedReceivedMessagesReachNobody)
{
    struct Case
    {
        const char* name;
        Bytes message;
        NTSTATUS status;
    };
    // FFFFFFFD added to the seven bytes of header and type wraps to 4, which would pass a 32-bit
    // check against the 7 bytes given. A chunk series has to continue with TNF 6, finish with a
    // chunk whose chunk bit is clear, be the last thing in the message and carry at least one
    // payload byte.
    const Case cases[] = {
        {"a payload past the end", Hex("D2 01 09 61 62"), STATUS_DATA_ERROR},
        {"a long payload length that would wrap", Hex("C2 01 FF FF FF FD 61"), STATUS_DATA_ERROR},
        {"a chunk series that never ends", Hex("B2 01 01 61 00 36 00 01 00"), STATUS_DATA_ERROR},
        {"a first chunk alone", Hex("B2 01 01 61 00"), STATUS_DATA_ERROR},
        {"a chunk that is not unchanged", Hex("B2 01 01 61 00 52 01 01 61 00"), STATUS_DATA_ERROR},
        {"a record behind the last chunk", Hex("B2 01 01 61 00 16 00 01 00 52 01 01 61 00"), STATUS_DATA_ERROR},
        {"chunks of nothing", Hex("B2 01 00 61 56 00 00"), STATUS_DATA_ERROR},
        {"an external type without type", Hex("D4 00 01 00"), STATUS_NOT_SUPPORTED},
        {"an absolute URI without type", Hex("D3 00 01 00"), STATUS_NOT_SUPPORTED},
        {"a Smart Poster with an empty record", Hex("D1 02 04 53 70 D1 01 00 55"), STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProximityDevice device;
        // Chunks are allowed throughout, so the chunk cases fail because of their structure and
        // not because the feature is off.
        device->proximity.proximityFeatures = NFP_FEATURE_CHUNKED_RECORDS;
        PNFP_ENTRY entry = device.Entry(u"Subs\\NDEF");
        entry->payloadLength = 5; // what the last message left: untouched by a message that fails
        EXPECT_EQ(device.Receive(c.message), c.status);
        EXPECT_TRUE(ProximityDevice::Queue(entry).empty());
        // A message that parses resets this length even in subscriptions that receive nothing, so
        // 5 shows that the failure came before any entry was touched.
        EXPECT_EQ(entry->payloadLength, 5u);
    }
}

TEST_F(NdefTest, DeliveryRules)
{
    const Bytes mime = Record(kMbMe, NDEF_TNF_MEDIA, "a/b", Ascii("x"));
    PNFP_ENTRY publication = device_.Entry(u"Pubs\\NDEF");
    PNFP_ENTRY disabled = device_.Entry(u"Subs\\NDEF");
    disabled->enabled = 0;
    // Set to values other than zero so that the reset checked below can be seen.
    disabled->transmitted = 1;
    disabled->payloadLength = 3;
    PNFP_ENTRY other = device_.Entry(u"Subs\\NDEF", 2);
    // This entry and the one before it have the same name, so only the owner check can explain why
    // one is served and the other isn't.
    PNFP_ENTRY owner = device_.Entry(u"Subs\\NDEF", 3);
    // In APDU mode only the APDU owner's subscriptions are served.
    device_->proximity.apduMode = 1;
    device_->proximity.apduOwnerProcess = owner->owner;
    ASSERT_EQ(device_.Receive(mime), STATUS_SUCCESS);
    EXPECT_TRUE(ProximityDevice::Queue(publication).empty());
    EXPECT_TRUE(ProximityDevice::Queue(disabled).empty());
    EXPECT_EQ(disabled->payloadLength, 0u) << "every subscription forgets its last message";
    EXPECT_EQ(disabled->transmitted, 0);
    EXPECT_TRUE(ProximityDevice::Queue(other).empty());
    EXPECT_EQ(ProximityDevice::Queue(owner).size(), 1u);

    // A message above 10,240 bytes is never queued; one of 10,240 is.
    device_->proximity.apduMode = 0;
    // APDU mode is off again by now; otherwise this subscription could be passed over for its
    // owner, and the size limit would go untested.
    PNFP_ENTRY large = device_.Entry(u"Subs\\WindowsMime.a/b", 4);
    // The limit applies to what is delivered, not to the record: the first message is 10,249 bytes
    // with its header and type, yet its payload of exactly 10,240 is queued. One byte more is
    // dropped silently, and receiving still reports success.
    for (size_t payload : {size_t(NFP_MAX_MESSAGE_BYTES), size_t(NFP_MAX_MESSAGE_BYTES + 1)})
        ASSERT_EQ(device_.Receive(Record(kMbMe, NDEF_TNF_MEDIA, "a/b", Bytes(payload, 'z'))), STATUS_SUCCESS);
    const std::vector<Bytes> queue = ProximityDevice::Queue(large);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].size(), NFP_MAX_MESSAGE_BYTES);
    // Once receiving returns, the store is no longer marked valid, although its bytes stay in
    // place, where the chunk tests read them.
    EXPECT_FALSE(device_->proximity.received.messageValid);
}

TEST_F(NdefTest, PeerMessagesAboveTheBufferAreRefused)
{
    PNFP_ENTRY entry = device_.Entry(u"Subs\\NDEF");
    const Bytes mime = Record(kMbMe, NDEF_TNF_MEDIA, "a/b", Ascii("x"));
    EXPECT_EQ(NFP_DeliverPeerMessage(device_.get(), mime.data(), ULONG(mime.size())), STATUS_SUCCESS);
    EXPECT_EQ(ProximityDevice::Queue(entry).size(), 1u);
    const Bytes huge(NFP_BUFFER_SIZE + 1, 0xD2);
    // The limit is inclusive, so this message is one byte too long. It is refused as a bad
    // argument, before its contents could lead to a data error.
    EXPECT_EQ(NFP_DeliverPeerMessage(device_.get(), huge.data(), ULONG(huge.size())), STATUS_INVALID_PARAMETER);
    // A null pointer with a length other than zero is refused the same way.
    EXPECT_EQ(NFP_DeliverPeerMessage(device_.get(), nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProximityDevice::Queue(entry).size(), 1u);
    // A system without the proximity device takes nothing.
    device_->osVersionCode = 3;
    EXPECT_EQ(NFP_DeliverPeerMessage(device_.get(), mime.data(), ULONG(mime.size())), STATUS_SUCCESS);
    EXPECT_EQ(ProximityDevice::Queue(entry).size(), 1u);
    // The arguments are therefore checked before the system version; the other order would return
    // success here.
    EXPECT_EQ(NFP_DeliverPeerMessage(device_.get(), huge.data(), ULONG(huge.size())), STATUS_INVALID_PARAMETER)
        << "refused there too";
    // Dispatching directly succeeds there as well, without a message having been taken in.
    EXPECT_EQ(NFP_DispatchReceived(device_.get(), FALSE), STATUS_SUCCESS);
}

} // namespace
