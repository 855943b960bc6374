#include "sim/rf/type2_tag.h"

#include "sim/ndef/ndef_records.h"

#include <stdexcept>

namespace sim::rf
{

namespace
{

constexpr size_t kFirstDataPage = 4;
constexpr size_t kUltralightCConfigPage = 0x28;
constexpr uint8_t kNdefMagic = 0xE1;
constexpr uint8_t kWriteAllowed = 0x00;
constexpr uint8_t kWriteRefused = 0x0F;


size_t PagesOf(const Type2TagConfig& config)
{
    if (config.pages != 0)
        return config.pages;
    return config.kind == UltralightKind::UltralightC ? 48 : 16;
}

size_t DataPagesOf(const Type2TagConfig& config)
{
    const size_t pages = PagesOf(config);
    const size_t end = config.kind == UltralightKind::UltralightC ? std::min(pages, kUltralightCConfigPage) : pages;
    return end - kFirstDataPage;
}

} // namespace

Type2Tag::Type2Tag(Bytes uid, Type2TagConfig config)
    : UltralightCard(config.kind, std::move(uid), PagesOf(config)), dataPages_(DataPagesOf(config))
{
    auto lockPage = Page(2);
    if (config.readOnly)
    {
        lockPage[2] = 0xFF;
        lockPage[3] = 0xFF;
    }
    SetPage(2, lockPage);
    const auto announced = config.announcedSize.value_or(static_cast<uint8_t>(std::min<size_t>(DataAreaSize() / 8, 0xFF)));
    SetPage(3, {config.malformedCc ? uint8_t{0xE2} : kNdefMagic, config.version, announced,
                config.readOnly ? kWriteRefused : kWriteAllowed});
    SetNdef({});
}

size_t Type2Tag::DataAreaSize() const
{
    return dataPages_ * 4;
}

std::array<uint8_t, 4> Type2Tag::CapabilityContainer() const
{
    return Page(3);
}

void Type2Tag::SetNdef(const Bytes& message)
{
    Bytes area = ndef::MessageTlv(message);
    if (area.size() > DataAreaSize())
        throw std::length_error("the NDEF message does not fit the tag's data area");
    area.resize(DataAreaSize(), 0x00);
    for (size_t page = 0; page < dataPages_; ++page)
        SetPage(kFirstDataPage + page, {area[page * 4], area[page * 4 + 1], area[page * 4 + 2], area[page * 4 + 3]});
}

Bytes Type2Tag::Ndef() const
{
    Bytes area;
    for (size_t page = 0; page < dataPages_; ++page)
    {
        const auto data = Page(kFirstDataPage + page);
        area.insert(area.end(), data.begin(), data.end());
    }
    return ndef::MessageOfTlvs(area);
}

} // namespace sim::rf
