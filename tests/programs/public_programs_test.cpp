// Public PC/SC programs written by others, built unchanged from their sources against the host's headers, run
// against the USB reader with an ISO-DEP card on its field through the smart-card service. Each prints what it did;
// the test reads that.
#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// pcsc_demo.c of Debian's PC/SC development package, its main renamed at build.
extern "C" int pcsc_demo_main(int argc, char* argv[]);

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

class PublicProgramsTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        ASSERT_NE(PlugAndStart(), nullptr) << report_.Describe();
    }

    void TearDown() override
    {
        scard::StopService();
        UsbStackTest::TearDown();
    }

    // Puts the card on the field and waits until the service reports it, as a person would before starting a
    // program; the reader's name.
    std::u16string CardOnTheReader()
    {
        scard::Context context = 0;
        EXPECT_EQ(scard::EstablishContext(&context), scard::kSuccess);
        int32_t listed = 0;
        const std::vector<std::u16string> readers = scard::ListReaders(context, &listed);
        EXPECT_EQ(readers.size(), 1u);
        field_->Place(card_);
        uint32_t state = WaitForReaderChange(context, readers.at(0), scard::kStateEmpty, 5000);
        EXPECT_EQ(state & 0xFFFF, scard::kStatePresent);
        scard::ReleaseContext(context);
        return readers.at(0);
    }

    // What the program printed, line by line.
    template <typename Program> static std::vector<std::string> Output(Program program, int* exitCode)
    {
        testing::internal::CaptureStdout();
        *exitCode = program();
        std::fflush(stdout);
        std::istringstream text(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    static std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& ending)
    {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                found.push_back(line);
        return found;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::Card> card_ = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application_);
};

// The sample program lists the readers, connects, reads the status and ATR, sends an APDU three times (once inside
// a transaction), reconnects, asks for a status change and disconnects: every step succeeds.
TEST_F(PublicProgramsTest, ThePcscSampleProgramListsTheReaderAndTalksToTheCard)
{
    const std::u16string reader = CardOnTheReader();
    const std::string name(reader.begin(), reader.end());
    char program[] = "pcsc_demo";
    char* argv[] = {program, nullptr};
    int exitCode = -1;
    const std::vector<std::string> lines = Output([&] { return pcsc_demo_main(1, argv); }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    const std::vector<std::string> done = {"SCardListReaders: OK",     "SCardConnect: OK",          "SCardStatus: OK",
                                           "SCardTransmit: OK",        "SCardDisconnect: OK",       "SCardConnect: OK",
                                           "SCardTransmit: OK",        "SCardReconnect: OK",        "SCardStatus: OK",
                                           "SCardGetStatusChange: OK", "SCardBeginTransaction: OK", "SCardTransmit: OK",
                                           "SCardEndTransaction: OK",  "SCardDisconnect: OK"};
    EXPECT_EQ(Matching(lines, ": OK"), done) << testing::PrintToString(lines);
    EXPECT_EQ(Matching(lines, "0: " + name), std::vector<std::string>{"0: " + name});
    EXPECT_EQ(Matching(lines, " Reader: " + name + " (length " + std::to_string(name.size() + 2) + " bytes)").size(),
              2u)
        << testing::PrintToString(lines);
    EXPECT_EQ(Matching(lines, "ATR (length 5 bytes): 3B 80 80 01 01").size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(Matching(lines, " Protocol: 2").size(), 2u) << "T=1";
    // The card's answer to selecting its master file: the file's identifier and 90 00.
    EXPECT_EQ(Matching(lines, "Received: 6F 04 83 02 3F 00 90 00 ").size(), 3u) << testing::PrintToString(lines);
}

} // namespace
