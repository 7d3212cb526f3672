/*
 * Exercises the upload functions and the memory budget through real encoded payloads. The fixture
 * owns one transfer and its complete flag; its header() and chunk() helpers encode a request, pass
 * it on and decode the reply code, so that the tests read as a client's conversation. Tables cover
 * size limits, chunk orders and malformed payloads, and the remaining tests look at what the
 * transfer holds between requests: buffer, capacity, flag and reserved bytes. Tests that need an
 * undecodable payload, a second transfer or a short reply area call the functions directly,
 * because the helpers expect each request to be answered.
 */
#include "host/service/module_utils/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logg/log_capture.h"
#include "utils/crc32c.h"

namespace host::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using proto::ServiceErrorCodes;
using Code = ServiceErrorCodes;

constexpr std::uint8_t kFirst = proto::BinaryData0Packet::FlagFirstPacket;
constexpr std::uint8_t kLast = proto::BinaryData0Packet::FlagLastPacket;

std::uint32_t crcOf(const Bytes& bytes) {
    std::uint32_t crc = 0;
    utils::crc32c(crc, bytes.data(), bytes.size());
    return crc;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Both images have 10 bytes but different content, so that only the CRC tells an upload of one
// from an upload of the other.
const Bytes kImage = bytesOf("0123456789");
const Bytes kOtherImage = bytesOf("abcdefghij");

// A module's transfer record with its complete flag, and the two requests as
// a client sends them.
class UploadTest : public ::testing::Test {
protected:
    // The transfer keeps a bare pointer to the flag, so a test that replaces the whole transfer
    // has to set it again, as ChunkSequences does.
    UploadTest() { transfer.complete = &complete; }

    // The size and CRC are free parameters, so a test can declare values that match no image.
    Code header(std::uint64_t totalSize, std::uint32_t crc) {
        Bytes payload(proto::kWireSize<proto::BinaryDataHeader0Packet>);
        EXPECT_TRUE(proto::encodeBinaryDataHeader0Packet(payload, {totalSize, crc}));
        return replyOf(receiveTransferHeader(transfer, payload, reply.data(), replyLength()));
    }

    Code chunk(std::uint8_t flags, const Bytes& data) {
        proto::BinaryData0Packet packet;
        packet.flags = flags;
        packet.data = data;
        // The payload must have its exact size before encoding: the fixed part, then the data.
        Bytes payload(proto::BinaryData0Packet::kFixedSize + data.size());
        EXPECT_TRUE(proto::encodeBinaryData0Packet(payload, packet));
        return replyOf(receiveTransferData(transfer, payload, reply.data(), replyLength()));
    }

    // Sends kImage (or another image of 10 bytes) as 4 + 6 bytes and expects it taken.
    void completeUpload(const Bytes& image = kImage) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's
        // later checks still run and may fail as a consequence.
        ASSERT_EQ(header(image.size(), crcOf(image)), Code::Success);
        ASSERT_EQ(chunk(kFirst, Bytes(image.begin(), image.begin() + 4)), Code::Success);
        ASSERT_EQ(chunk(kLast, Bytes(image.begin() + 4, image.end())), Code::Success);
        ASSERT_TRUE(complete);
    }

    // The length is capacity on the way in and written size on the way out, so it must go back to
    // 64 before each request; otherwise the second request would offer only the 2 bytes of the
    // first reply.
    std::uint32_t& replyLength() {
        length = static_cast<std::uint32_t>(reply.size());
        return length;
    }

    // Expects the request to have been answered at all, whatever the code: a refusal such as
    // Overflow is a successful result with a two-byte reply.
    Code replyOf(const core::Result<>& result) {
        EXPECT_TRUE(result) << result.error().message();
        EXPECT_EQ(length, 2u);
        proto::SimpleData0Packet decoded;
        EXPECT_TRUE(proto::decodeSimpleData0Packet(Bytes(reply.begin(), reply.begin() + 2), decoded));
        return static_cast<Code>(decoded.code);
    }

    logg::testing::LogCapture log;
    std::atomic<bool> complete{false};
    BinaryTransfer transfer;
    Bytes reply = Bytes(64);
    std::uint32_t length = 0;
};

TEST_F(UploadTest, HeaderSizeLimit) {
    struct Case {
        std::uint64_t totalSize;
        Code expected;
    };
    // The limit is inclusive: 0x2000000 (33554432) passes and one more is refused. The largest
    // 64-bit value shows that the size is compared at full width, and 0 that an empty upload may
    // be declared.
    for (const Case& c : {Case{0x2000000, Code::Success}, Case{0x2000001, Code::Overflow},
                          Case{0xFFFFFFFFFFFFFFFF, Code::Overflow}, Case{0, Code::Success}}) {
        SCOPED_TRACE(c.totalSize);
        // A marker size of 7 that no case declares: finding it afterwards proves that a refused
        // header left the earlier one in place, and finding another that an accepted one replaced
        // it.
        transfer.header = proto::BinaryDataHeader0Packet{7, 7};
        EXPECT_EQ(header(c.totalSize, 0x1234), c.expected);
        const auto kept = c.expected == Code::Success ? c.totalSize : 7;
        ASSERT_TRUE(transfer.header);
        EXPECT_EQ(transfer.header->totalSize, kept);
    }
    // The log keeps the messages of all the cases, so the line of the second case can be looked up
    // after the loop.
    EXPECT_EQ(log.levelOf("Requested transfer exceeds maximum size : 33554433 > 33554432"),
              static_cast<int>(logg::LogLevel::Info));
}

TEST_F(UploadTest, ChunkSequences) {
    // One request of either kind; isHeader decides which of the fields are used, and the lambdas
    // below fill the others with zeros.
    struct Step {
        bool isHeader;
        std::uint64_t totalSize;  // header
        std::uint32_t crc;        // header
        std::uint8_t flags;       // chunk
        Bytes data;               // chunk
        Code expected;
    };
    auto hdr = [](std::uint64_t size, std::uint32_t crc, Code expected = Code::Success) {
        return Step{true, size, crc, 0, {}, expected};
    };
    // Takes the half-open range from..to of kImage, so data(kLast, 4, 10, ...) sends its last six
    // bytes.
    auto data = [](std::uint8_t flags, std::size_t from, std::size_t to, Code expected) {
        return Step{false, 0, 0, flags, Bytes(kImage.begin() + from, kImage.begin() + to), expected};
    };
    struct Case {
        std::string_view what;
        std::vector<Step> steps;
        // The state expected after the last step: bytes in the buffer, the complete flag, and a
        // message that must have been logged. An empty message means that the log is not checked.
        std::size_t buffered;
        bool completed;
        std::string logged;
    };
    const std::uint32_t crc = crcOf(kImage);
    // Refused steps differ in what they leave behind. Overflow appends nothing, so seven bytes
    // offered for six leave the 4 held before, while a wrong last flag or CRC is found after
    // appending and leaves the chunk's bytes in the buffer. Flipping the lowest bit of the CRC
    // gives a header that the correct image cannot satisfy.
    const std::vector<Case> cases = {
        {"data before any header", {data(kFirst | kLast, 0, 3, Code::BinaryHeaderMissing),
                                    data(0, 0, 3, Code::BinaryHeaderMissing)},
         0, false, "Received data before header"},
        {"four then six with the right CRC", {hdr(10, crc), data(kFirst, 0, 4, Code::Success),
                                              data(kLast, 4, 10, Code::Success)},
         10, true, ""},
        {"one chunk with both flags", {hdr(10, crc), data(kFirst | kLast, 0, 10, Code::Success)}, 10, true, ""},
        {"an empty upload", {hdr(0, 0), data(kFirst | kLast, 0, 0, Code::Success)}, 0, true, ""},
        {"last chunk without the last flag", {hdr(10, crc), data(kFirst, 0, 4, Code::Success),
                                              data(0, 4, 10, Code::InvalidFlags)},
         10, false, "FlagLastPacket not set, but transfer is complete"},
        {"first chunk without the first flag", {hdr(10, crc), data(0, 0, 4, Code::InvalidFlags)}, 0, false,
         "First packet is missing first packet flag."},
        {"seven bytes when six remain", {hdr(10, crc), data(kFirst, 0, 4, Code::Success),
                                         data(0, 3, 10, Code::Overflow)},
         4, false, "Data in packet exceeds expected remaining data. 7 > 6"},
        {"a first chunk above the declared size", {hdr(3, crc), data(kFirst, 0, 4, Code::Overflow)}, 0, false,
         "Data in packet exceeds expected remaining data. 4 > 3"},
        {"CRC mismatch", {hdr(10, crc ^ 1), data(kFirst, 0, 4, Code::Success), data(kLast, 4, 10, Code::CrcMismatch)},
         10, false, fmt::format("CRC failure on last packet {:#10x} != {:#10x}", crc, crc ^ 1)},
        {"last flag too early", {hdr(10, crc), data(kFirst | kLast, 0, 4, Code::InvalidFlags)}, 4, false,
         "FlagLastPacket set, but transfer is incomplete : 6 bytes missing"},
        {"a first chunk restarts the buffer", {hdr(10, crc), data(kFirst, 0, 4, Code::Success),
                                               data(kFirst, 0, 4, Code::Success), data(kLast, 4, 10, Code::Success)},
         10, true, ""},
        {"over-limit header keeps the upload going", {hdr(10, crc), data(kFirst, 0, 4, Code::Success),
                                                      hdr(0x2000001, 0, Code::Overflow),
                                                      data(kLast, 4, 10, Code::Success)},
         10, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh transfer, since a header left by the case before would
        // keep "data before any header" from being refused.
        transfer = BinaryTransfer{};
        transfer.complete = &complete;
        complete = false;
        log.clear();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            // Each step's reply is checked, not just the last, and a mismatch does not stop the
            // sequence; the traces name the case and the step.
            EXPECT_EQ(s.isHeader ? header(s.totalSize, s.crc) : chunk(s.flags, s.data), s.expected);
        }
        EXPECT_EQ(transfer.buffer.size(), c.buffered);
        EXPECT_EQ(complete.load(), c.completed);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
}

TEST_F(UploadTest, NewHeaderRestartsTheUpload) {
    completeUpload();
    // Same size, another image: nothing of the finished upload may stand for it.
    EXPECT_EQ(header(kOtherImage.size(), crcOf(kOtherImage)), Code::Success);
    // The flag must drop with the header, not with the first chunk, or the old image would count
    // as the new one in between.
    EXPECT_FALSE(complete);
    EXPECT_TRUE(transfer.buffer.empty());
    // Only the emptied buffer makes this chunk fail: it fits the declared size but lacks the first
    // flag.
    EXPECT_EQ(chunk(kLast, Bytes(kOtherImage.begin(), kOtherImage.begin() + 4)), Code::InvalidFlags);
    EXPECT_TRUE(log.contains("First packet is missing first packet flag."));

    completeUpload(kOtherImage);
    EXPECT_EQ(transfer.buffer, kOtherImage);
}

TEST_F(UploadTest, FirstChunkClearsTheCompleteFlag) {
    completeUpload();
    // No new header is sent, so this restarts the finished upload under the one it already had.
    EXPECT_EQ(chunk(kFirst, Bytes(kImage.begin(), kImage.begin() + 4)), Code::Success);
    EXPECT_FALSE(complete);
    EXPECT_EQ(transfer.buffer.size(), 4u);
}

// A header allocates nothing; the first chunk takes the declared size, never
// more, so that the upload is never copied as it grows.
TEST_F(UploadTest, AnUploadHoldsItsDeclaredSizeFromItsFirstChunk) {
    // The largest size a header may declare, so that an allocation made by the header would show
    // clearly in the capacity.
    ASSERT_EQ(header(proto::kMaxTransferSize, 0), Code::Success);
    EXPECT_EQ(transfer.buffer.capacity(), 0u);
    // A single byte is enough to take the full declared capacity.
    ASSERT_EQ(chunk(kFirst, Bytes(1, 0x5A)), Code::Success);
    EXPECT_EQ(transfer.buffer.capacity(), proto::kMaxTransferSize);

    const Bytes image(3000, 0x33);
    ASSERT_EQ(header(image.size(), crcOf(image)), Code::Success);
    for (std::size_t at = 0; at < image.size(); at += 1000) {
        // Chunks start at 0, 1000 and 2000; the last flag goes with 2000 because 2000 + 1000 is
        // the image size. This works only while the size is a multiple of 1000.
        const std::uint8_t flags = (at == 0 ? kFirst : 0) | (at + 1000 == image.size() ? kLast : 0);
        ASSERT_EQ(chunk(flags, Bytes(image.begin() + at, image.begin() + at + 1000)), Code::Success);
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(transfer.buffer, image);
    // 3000, not the 33554432 of the earlier upload: the new header released that storage instead
    // of keeping it for reuse.
    EXPECT_EQ(transfer.buffer.capacity(), image.size());
}

TEST_F(UploadTest, WorksWithoutACompleteFlag) {
    // Without a flag, success can be seen only in the reply and the buffer.
    transfer.complete = nullptr;
    EXPECT_EQ(header(kImage.size(), crcOf(kImage)), Code::Success);
    EXPECT_EQ(chunk(kFirst | kLast, kImage), Code::Success);
    EXPECT_EQ(transfer.buffer, kImage);
}

TEST_F(UploadTest, MalformedPayloadsAreNotAnswered) {
    struct Case {
        std::string_view what;
        bool isHeader;
        Bytes payload;
    };
    // Each payload is too short in its own way; the last one announces 10 data bytes and carries
    // 3.
    const std::vector<Case> cases = {
        {"header of 11 bytes", true, Bytes(11)},
        {"empty header", true, {}},
        {"chunk fixed part short", false, Bytes(4)},
        {"chunk shorter than its length", false, {kFirst, 10, 0, 0, 0, 1, 2, 3}},
    };
    // Set directly, so that the checks at the end of the loop can show that a malformed request,
    // even a header, leaves the current upload's header alone.
    transfer.header = proto::BinaryDataHeader0Packet{10, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        length = 64;
        // A fill pattern, so that any byte written to the reply area would show.
        reply.assign(64, 0xEE);
        auto result = c.isHeader ? receiveTransferHeader(transfer, c.payload, reply.data(), length)
                                 : receiveTransferData(transfer, c.payload, reply.data(), length);
        EXPECT_EQ(result.error(), std::errc::invalid_argument);
        EXPECT_EQ(length, 64u) << "no reply written";
        EXPECT_EQ(reply, Bytes(64, 0xEE));
        EXPECT_TRUE(log.contains("Failed to decode packet"));
        ASSERT_TRUE(transfer.header);
        EXPECT_EQ(transfer.header->totalSize, 10u);
    }
}

// Each header takes its declared size from the budget, per user and for all:
// past either it is refused with 3, and what an upload held goes back when a
// new header replaces it or the transfer goes.
TEST_F(UploadTest, HeadersTakeTheirDeclaredSizeFromTheUsersAndTheTotalBudget) {
    // The user limit is 100 and the total 150, so two users can reach the total without either
    // passing their own share.
    const auto budget = UploadBudget::create(100, 150);
    transfer.budget = budget;
    transfer.user = 7;
    EXPECT_EQ(header(60, 0), Code::Success);
    EXPECT_EQ(budget->reservedBy(7), 60u);

    // The fixture's helpers work on its own transfer only, so this second one gets a header helper
    // of its own; the two share nothing but the budget and the reply area.
    BinaryTransfer second;
    second.budget = budget;
    second.user = 7;
    std::uint32_t secondLength = 64;
    Bytes payload(proto::kWireSize<proto::BinaryDataHeader0Packet>);
    const auto secondHeader = [&](std::uint64_t size) {
        EXPECT_TRUE(proto::encodeBinaryDataHeader0Packet(payload, {size, 0}));
        secondLength = 64;
        EXPECT_TRUE(receiveTransferHeader(second, payload, reply.data(), secondLength));
        proto::SimpleData0Packet code;
        EXPECT_TRUE(proto::decodeSimpleData0Packet({reply.data(), secondLength}, code));
        return static_cast<Code>(code.code);
    };
    // The user holds 60 through the other transfer, which leaves 40: 41 is refused and 40 fits.
    EXPECT_EQ(secondHeader(41), Code::Unavailable) << "past the user's 100";
    EXPECT_FALSE(second.header);
    EXPECT_EQ(chunk(kFirst, Bytes(4)), Code::Success) << "the first user's upload goes on";
    EXPECT_EQ(secondHeader(40), Code::Success);

    // The 40 bytes held so far still go back to user 7, because a reservation remembers the user
    // it was made for.
    second.user = 8;
    // Giving back the 40 leaves 60 reserved, so 90 of the 150 are free: 91 would fit this user's
    // 100 but not the total, and 90 fills it exactly.
    EXPECT_EQ(secondHeader(91), Code::Unavailable) << "past the total of 150";
    EXPECT_EQ(secondHeader(90), Code::Success);
    EXPECT_EQ(budget->reserved(), 150u);
    // A new header gives back what the upload held before it takes its own.
    EXPECT_EQ(header(10, 0), Code::Success);
    // 150 less the 60 given back plus the 10 now taken.
    EXPECT_EQ(budget->reserved(), 100u);
    // Assigning an empty transfer destroys the old reservation, leaving only the 90 of the second
    // one.
    transfer = BinaryTransfer{};
    EXPECT_EQ(budget->reserved(), 90u);
}

TEST_F(UploadTest, ReplyAreaTooSmallIsReturned) {
    Bytes payload(proto::kWireSize<proto::BinaryDataHeader0Packet>);
    // A reply takes two bytes, so with room for one the encoder's error has to reach the caller
    // instead of a reply code.
    std::uint32_t tiny = 1;
    EXPECT_EQ(receiveTransferHeader(transfer, payload, reply.data(), tiny).error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace host::service
