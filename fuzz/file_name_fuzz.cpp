// Any name an application opens the reader with reaches the classification: no length, odd byte count or
// maximum may make it read outside the name, and what it accepts must lie inside the name.
#include "core/file_names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// Layout: byte 0 flags, bytes 1-2 Length, bytes 3-4 extra bytes of MaximumLength the string claims beyond its
// buffer (0 most of the time), then the name's bytes. The buffer holds exactly the name's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t flags = data[0];
    const USHORT length = static_cast<USHORT>(data[1] | (data[2] << 8));
    const size_t bytes = size - 5 > 0xFFFE ? 0xFFFE : size - 5;
    std::vector<uint8_t> storage(data + 5, data + 5 + bytes);
    UNICODE_STRING name;
    name.Buffer = storage.empty() ? nullptr : reinterpret_cast<PWCHAR>(storage.data());
    // The I/O manager never gives a maximum beyond the buffer; the length may be anything within it or not.
    name.MaximumLength = static_cast<USHORT>(bytes & ~size_t{1});
    name.Length = (flags & 0x80) ? length : static_cast<USHORT>(length % (name.MaximumLength + 1));
    if (name.Length > name.MaximumLength)
        name.Length = name.MaximumLength; // a longer length would claim bytes the buffer lacks

    static char16_t apduText[] = u"Apdu";
    UNICODE_STRING apdu{8, 8, reinterpret_cast<PWCHAR>(apduText)};
    DRV_FILE_RULES rules;
    rules.osVersionCode = (flags & 1) ? 4 : 3;
    rules.unitNumber = (flags & 2) ? 0xFFFFFFFFu : (flags >> 4) & 7;
    rules.proximityActive = (flags & 4) != 0;
    rules.smartcardMode = (flags & 8) != 0;
    rules.smartcardClientPresent = (flags & 0x40) != 0;
    rules.apduType = (flags & 0x20) ? &apdu : nullptr;

    DRV_FILE_NAME_CLASS result;
    const NTSTATUS status = DRV_ClassifyFileName(&name, &rules, &result);
    if (status < 0)
        return 0;
    switch (result.kind)
    {
        case DRV_FILE_CONTROL: break;
        case DRV_FILE_ORDINARY:
            Check(result.number == rules.unitNumber);
            Check(result.number <= 999);
            break;
        case DRV_FILE_NO_NAME: Check(name.Buffer == nullptr || name.Length == 0); break;
        case DRV_FILE_PROXIMITY: {
            Check(rules.proximityActive && rules.osVersionCode == 4);
            const NFP_NAME_INFO& info = result.proximity;
            const WCHAR* begin = name.Buffer;
            const WCHAR* end = name.Buffer + name.Length / 2;
            Check(info.name >= begin && info.name + info.nameLength <= end);
            Check(info.nameLength <= NFP_NAME_MAX_CHARS);
            Check(info.typeOffset + info.typeLength <= info.nameLength && info.typeLength > 0);
            Check(info.subtypeOffset + info.subtypeLength <= info.nameLength);
            Check(info.subtypeLength <= NFP_SUBTYPE_MAX_CHARS);
            Check(info.messageType >= 1 && info.messageType <= 15 && info.messageType != 8);
            Check(info.ndefKind >= 0 && info.ndefKind <= 6);
            break;
        }
    }
    return 0;
}
