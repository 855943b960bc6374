#include "sim/rf/qantor_models.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr uint16_t kTarnDirectory = 0x1000;
constexpr uint16_t kTarnFile = 0x1001;
constexpr uint8_t kNdefVersion = 0x10;
constexpr uint8_t kBlocksPerRead = 4;
constexpr uint8_t kBlocksPerWrite = 1;
constexpr uint16_t kSennBlocks = 4;

} // namespace

Bytes QantorTarnApplicationName()
{
    return {0xA0, 0x00, 0x00, 0x03, 0x17, 0x01, 0x00, 0x01, 0x00, 0x01};
}

std::shared_ptr<QantorCard> MakeQantorTarnCard(uint8_t icType, QantorConfig config)
{
    config.pmm[1] = icType;
    auto application = std::make_shared<CardApplication>();
    application->AddDirectory(QantorTarnApplicationName(), kTarnDirectory);
    application->AddFile(kTarnFile, Pattern(64), kTarnDirectory, 1);
    config.application = std::move(application);
    return std::make_shared<QantorCard>(std::move(config));
}

std::shared_ptr<QantorCard> MakeQantorSennCard(QantorConfig config)
{
    config.systems = {{kQantorSennSystem, {{kQantorNdefReadService, kSennBlocks, QantorAccess::ReadOnly, 0x0001}}}};
    return std::make_shared<QantorCard>(std::move(config));
}

QantorBlock QantorAttributeBlock(uint16_t blocks, bool writable, uint32_t messageLength)
{
    QantorBlock block{};
    block[0] = kNdefVersion;
    block[1] = kBlocksPerRead;
    block[2] = kBlocksPerWrite;
    block[3] = static_cast<uint8_t>(blocks >> 8);
    block[4] = static_cast<uint8_t>(blocks);
    block[10] = writable ? 0x01 : 0x00;
    block[11] = static_cast<uint8_t>(messageLength >> 16);
    block[12] = static_cast<uint8_t>(messageLength >> 8);
    block[13] = static_cast<uint8_t>(messageLength);
    unsigned sum = 0;
    for (size_t i = 0; i < 14; ++i)
        sum += block[i];
    block[14] = static_cast<uint8_t>(sum >> 8);
    block[15] = static_cast<uint8_t>(sum);
    return block;
}

std::shared_ptr<QantorCard> MakeQantorNdefTag(Bytes message, bool writable, uint16_t blocks, QantorConfig config)
{
    if (message.size() > size_t{blocks} * sizeof(QantorBlock))
        throw std::invalid_argument("the NDEF message does not fit the tag");
    const auto total = static_cast<uint16_t>(blocks + 1);
    config.systems = {{kQantorNdefSystem,
                       {{kQantorNdefReadService, total, QantorAccess::ReadOnly, 0x0000,
                         writable ? kQantorNdefWriteService : uint32_t{0}}}}};
    auto card = std::make_shared<QantorCard>(std::move(config));
    card->SetBlock(kQantorNdefReadService, 0,
                   QantorAttributeBlock(blocks, writable, static_cast<uint32_t>(message.size())));
    for (uint16_t i = 0; i < blocks; ++i)
    {
        QantorBlock data{};
        const size_t from = size_t{i} * data.size();
        if (from < message.size())
        {
            std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(from),
                        std::min(data.size(), message.size() - from), data.begin());
        }
        card->SetBlock(kQantorNdefReadService, static_cast<uint16_t>(i + 1), data);
    }
    return card;
}

Bytes QantorNdefMessage(const QantorCard& tag)
{
    const QantorBlock aib = tag.Block(kQantorNdefReadService, 0);
    const size_t length = size_t{aib[11]} << 16 | size_t{aib[12]} << 8 | aib[13];
    Bytes message;
    for (uint16_t block = 1; message.size() < length; ++block)
    {
        QantorBlock data;
        try
        {
            data = tag.Block(kQantorNdefReadService, block);
        }
        catch (const std::out_of_range&)
        {
            break;
        }
        message.insert(message.end(), data.begin(), data.end());
    }
    message.resize(std::min(message.size(), length));
    return message;
}

std::shared_ptr<QantorCard> MakeQantorMultiSystemCard(std::vector<uint16_t> codes, QantorConfig config)
{
    if (codes.size() < 2)
        throw std::invalid_argument("a card with several systems has at least two");
    config.systems.clear();
    for (uint16_t code : codes)
        config.systems.push_back({code, {{kQantorNdefReadService, kSennBlocks, QantorAccess::ReadOnly, 0x0001}}});
    return std::make_shared<QantorCard>(std::move(config));
}

} // namespace sim::rf
