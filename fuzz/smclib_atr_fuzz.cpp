// Answers to reset come from any card in the field, so no bytes may make the parser read or write outside the
// capabilities, and what it accepts must be self-consistent: an ATR it takes has a length an ATR can have, at most
// 15 historical bytes, only the protocols a reader can speak, and the same answer when it is parsed again.
#include "smclib.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No OS data: the parser runs on its own, without the library's lock.
    static SMARTCARD_EXTENSION extension;
    std::memset(&extension, 0, sizeof extension);
    extension.ReaderCapabilities.CLKFrequency.Default = 13560;
    SCARD_CARD_CAPABILITIES& card = extension.CardCapabilities;
    const size_t copied = size < sizeof card.ATR.Buffer ? size : sizeof card.ATR.Buffer;
    if (copied != 0)
        std::memcpy(card.ATR.Buffer, data, copied);
    // A length beyond the bytes given is what a faulty reader driver could hand over: refused, never read.
    card.ATR.Length = static_cast<UCHAR>(size < 0xFF ? size : 0xFF);
    card.Protocol.Selected = SCARD_PROTOCOL_T1;

    const NTSTATUS status = SmartcardUpdateCardCapabilities(&extension);
    Check(status == STATUS_SUCCESS || status == STATUS_UNRECOGNIZED_MEDIA);
    Check(card.ATR.Length == static_cast<UCHAR>(size < 0xFF ? size : 0xFF));
    Check(copied == 0 || std::memcmp(card.ATR.Buffer, data, copied) == 0);
    Check(card.Protocol.Selected == SCARD_PROTOCOL_T1);
    if (status != STATUS_SUCCESS || size == 0)
    {
        Check(card.Protocol.Supported == 0 && card.HistoricalChars.Length == 0);
        return 0;
    }
    Check(size >= 2 && size <= MAXIMUM_ATR_LENGTH);
    Check(card.HistoricalChars.Length <= MAXIMUM_HISTORICAL_BYTES);
    // A card may offer only protocols of no use here (T=2 to T=14): well formed, with nothing supported.
    Check((card.Protocol.Supported & ~SCARD_PROTOCOL_Tx) == 0);

    const SCARD_CARD_CAPABILITIES first = card;
    Check(SmartcardUpdateCardCapabilities(&extension) == STATUS_SUCCESS);
    Check(card.Protocol.Supported == first.Protocol.Supported && card.Fl == first.Fl && card.Dl == first.Dl &&
          card.N == first.N && card.T0.WI == first.T0.WI && card.T1.IFSC == first.T1.IFSC &&
          card.T1.CWI == first.T1.CWI && card.T1.BWI == first.T1.BWI && card.T1.EDC == first.T1.EDC &&
          card.etu == first.etu && card.InversConvention == first.InversConvention &&
          card.SpecificMode == first.SpecificMode && card.HistoricalChars.Length == first.HistoricalChars.Length &&
          std::memcmp(card.HistoricalChars.Buffer, first.HistoricalChars.Buffer, card.HistoricalChars.Length) == 0);
    return 0;
}
