// The datagram format, the receive-side decode, the loss emulator's
// thresholds, the clock readings and the allocation guard. No endpoint is
// opened here.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/keltcp_core.h"
#include "core_test_helpers.h"
#include "test_support.h"

using core_tests::expect_same_header;
using testing_support::CapturedStdout;
using testing_support::Child;
using testing_support::header;

static_assert(std::endian::native == std::endian::little, "the expected bytes below are those of a little-endian host");

// No endpoint is opened, so nothing may ever reach the engine.
void process_received_PDU(kel_tcp_pdu, kel_tcp_sock_addr) {
    ADD_FAILURE() << "no PDU may be received here";
}

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFFu;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<char, free_deleter>;

// A heap block of exactly the given bytes, so that a read past its end is
// caught by the address sanitizer.
heap_bytes exact_copy(const std::vector<uint8_t> &bytes) {
    heap_bytes block(static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size())));
    if (!bytes.empty()) {
        std::memcpy(block.get(), bytes.data(), bytes.size());
    }
    return block;
}

std::vector<uint8_t> bytes_of(const kel_tcp_payload &p) {
    const auto *first = reinterpret_cast<const uint8_t *>(p.data);
    return {first, first + p.size};
}

}  // namespace

// Every header field sits at its own offset, in host byte order, with no gap;
// a PDU without payload is a datagram of exactly 15 bytes that decodes back
// to the same fields and an empty payload.
TEST(Wire, HeaderEncodesToItsFifteenBytesAndDecodesBack) {
    struct Row {
        const char *what;
        kel_tcp_header h;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {
        {"SYN to port 1234",
         header(0, 1234, 0, kAllBits, 1, 0),
         {0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}},
        {"a distinct value in every field",
         header(0x0102, 0x0304, 0x05060708, 0x090A0B0C, 1, 1, 0),
         {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x01, 0x01, 0x00}},
        {"only fin set",
         header(0, 0, 0, 0, 0, 0, 1),
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"ACK, every number at its largest",
         header(0xFFFF, 0xFFFF, kAllBits, kAllBits, 0, 1),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const kel_tcp_payload datagram = get_full_stream({row.h, {nullptr, 0}});
        const heap_bytes owner(datagram.data);
        ASSERT_EQ(datagram.size, kHeaderSize);
        EXPECT_EQ(bytes_of(datagram), row.bytes);

        const ip_payload packet{datagram.data, datagram.size};
        expect_same_header(get_kel_tcp_header(packet), row.h);
        const kel_tcp_payload data = get_kel_tcp_data(packet);
        const heap_bytes data_owner(data.data);
        EXPECT_EQ(data.size, 0);
    }
}

// The payload follows the header unchanged, every byte value included, and
// decodes back into a buffer of its own.
TEST(Wire, PayloadFollowsTheHeaderAndDecodesBack) {
    std::string every_byte(kReceivePayloadCapacity, '\0');
    for (std::size_t i = 0; i < every_byte.size(); ++i) {
        every_byte[i] = static_cast<char>(i * 7 + 3);
    }
    const std::string rows[] = {std::string("x"), std::string("hello\n\0", 7), every_byte};
    const kel_tcp_header h = header(1234, 1234, 1, kAllBits, 0, 0);
    for (const std::string &payload : rows) {
        SCOPED_TRACE("payload of " + std::to_string(payload.size()) + " bytes");
        std::string source = payload;
        const kel_tcp_pdu pk{h, {source.data(), static_cast<int32_t>(source.size())}};
        const kel_tcp_payload datagram = get_full_stream(pk);
        const heap_bytes owner(datagram.data);
        ASSERT_EQ(datagram.size, static_cast<int32_t>(kHeaderSize + payload.size()));
        EXPECT_EQ(std::string(datagram.data + kHeaderSize, payload.size()), payload);
        EXPECT_EQ(bytes_of({datagram.data, kHeaderSize}), testing_support::datagram(h));

        const ip_payload packet{datagram.data, datagram.size};
        expect_same_header(get_kel_tcp_header(packet), h);
        const kel_tcp_payload data = get_kel_tcp_data(packet);
        const heap_bytes data_owner(data.data);
        ASSERT_EQ(data.size, static_cast<int32_t>(payload.size()));
        EXPECT_NE(data.data, datagram.data + kHeaderSize) << "the decoded payload must be a copy";
        EXPECT_EQ(std::string(data.data, payload.size()), payload);
    }
}

// A datagram shorter than the header: the decoders read nothing beyond it,
// give the fields it holds whole, and report no negative size; the receive
// decode refuses it and leaves the caller's PDU and address as they were.
TEST(Wire, ShortDatagramIsReadNoFurtherThanItsEnd) {
    const kel_tcp_header h = header(0x1111, 0x2222, 0x33333333, 0x44444444, 1, 1, 1);
    const std::vector<uint8_t> whole = testing_support::datagram(h);
    for (int size = 0; size < kHeaderSize; ++size) {
        SCOPED_TRACE("datagram of " + std::to_string(size) + " bytes");
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + size);
        const heap_bytes block = exact_copy(part);

        const kel_tcp_header got = get_kel_tcp_header({block.get(), size});
        // A field wholly inside the bytes decodes; one wholly beyond is zero.
        const auto field = [size](const char *name, uint64_t value, uint64_t want, int offset, int width) {
            if (offset + width <= size) {
                EXPECT_EQ(value, want) << name;
            } else if (offset >= size) {
                EXPECT_EQ(value, 0u) << name;
            }
        };
        field("source_port", got.source_port, h.source_port, kSourcePortOffset, 2);
        field("dest_port", got.dest_port, h.dest_port, kDestPortOffset, 2);
        field("seq_num", got.seq_num, h.seq_num, kSeqNumOffset, 4);
        field("ack_num", got.ack_num, h.ack_num, kAckNumOffset, 4);
        field("syn", got.syn, h.syn, kSynOffset, 1);
        field("ack", got.ack, h.ack, kAckOffset, 1);
        field("fin", got.fin, h.fin, kFinOffset, 1);

        const kel_tcp_payload data = get_kel_tcp_data({block.get(), size});
        const heap_bytes data_owner(data.data);
        EXPECT_EQ(data.size, 0);

        char payload_bytes[4] = {'a', 'b', 'c', 'd'};
        kel_tcp_pdu pk{header(7, 8, 9, 10, 0, 0), {payload_bytes, 4}};
        kel_tcp_sock_addr addr{"unchanged", 10, 77};
        EXPECT_EQ(decode_datagram(block.get(), size, &pk, &addr), -1);
        expect_same_header(pk.header, header(7, 8, 9, 10, 0, 0));
        EXPECT_EQ(pk.payload.size, 4);
        EXPECT_EQ(std::string(payload_bytes, 4), "abcd");
        EXPECT_STREQ(addr.ip_addr, "unchanged");
        EXPECT_EQ(addr.port, 77);
    }
}

// A failed receive (size -1) decodes to nothing, and a null address is
// never written.
TEST(Wire, ReceiveDecodeOfFailedReceiveOrNullAddress) {
    const kel_tcp_header h = header(1234, 4321, 0, kAllBits, 1, 0);
    const std::vector<uint8_t> bytes = testing_support::datagram(h, "abc");
    const heap_bytes block = exact_copy(bytes);

    kel_tcp_pdu pk{header(0, 0, 5, 5, 0, 0), {nullptr, 0}};
    kel_tcp_sock_addr addr{"unchanged", 10, 77};
    EXPECT_EQ(decode_datagram(block.get(), -1, &pk, &addr), -1);
    EXPECT_EQ(pk.header.seq_num, 5u);
    EXPECT_EQ(addr.port, 77);

    const auto buffer = std::make_unique<char[]>(3);
    pk.payload = {buffer.get(), 3};
    EXPECT_EQ(decode_datagram(block.get(), static_cast<ssize_t>(bytes.size()), &pk, nullptr), 3);
    expect_same_header(pk.header, h);
    EXPECT_EQ(std::string(buffer.get(), 3), "abc");
}

// print_header shows the four numbers, sequence and acknowledgement numbers
// as signed decimal, with a newline first and none at the end.
TEST(Wire, PrintHeaderShowsPortsAndSignedNumbers) {
    struct Row {
        kel_tcp_header h;
        const char *printed;
    };
    const Row rows[] = {
        {header(0, 1234, 0, kAllBits, 1, 0), "\nSP: 0, DP: 1234, SEQ: 0, ACK: -1"},
        {header(65535, 13487, 0x80000000u, 7, 0, 1), "\nSP: 65535, DP: 13487, SEQ: -2147483648, ACK: 7"},
        {header(1, 2, 1, 0, 0, 0), "\nSP: 1, DP: 2, SEQ: 1, ACK: 0"},
    };
    for (const Row &row : rows) {
        CapturedStdout out;
        print_header({row.h, {nullptr, 0}});
        EXPECT_EQ(out.take(), row.printed);
    }
}

// The loss emulator's drop threshold: rate / 100 of the generator's range,
// rounded to nearest; a rate above 100 drops everything, as 100 does.
TEST(LossEmulator, ThresholdFollowsTheRate) {
    struct Row {
        uint16_t rate;
        int32_t threshold;
    };
    const Row rows[] = {
        {0, 0},
        {1, 21474836},
        {10, 214748365},
        {25, 536870912},
        {50, 1073741824},
        {75, 1610612735},
        {99, 2126008811},
        {100, 2147483647},
        {101, 2147483647},
        {1000, 2147483647},
        {65535, 2147483647},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(loss_threshold(row.rate), row.threshold) << "rate " << row.rate;
    }
}

// The clock readings count from the epoch on the real-time clock, in µs and ms.
TEST(Clock, ReadingsFollowTheRealTimeClock) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    const uint64_t usec = get_now_time_usec();
    const uint64_t msec = get_now_time_msec();
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000000u + static_cast<uint64_t>(before.tv_nsec) / 1000u;
    const uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000000u + static_cast<uint64_t>(after.tv_nsec) / 1000u;
    EXPECT_GE(usec, lo);
    EXPECT_LE(usec, hi);
    EXPECT_GE(msec, usec / 1000);
    EXPECT_LE(msec, hi / 1000);
}

// A heap allocation that fails ends the process with a message on standard
// error and exit status 1, instead of going on with a null buffer.
TEST(Allocation, FailedAllocationEndsTheProcessWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators report an impossible request themselves";
#else
    Child child = Child::function([] {
        volatile std::size_t impossible = SIZE_MAX;
        void *p = checked_malloc(impossible);
        std::printf("allocation returned %p\n", p);
        return 0;
    });
    const std::optional<int> status = child.wait_exit(10000);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child.output().find("out of memory"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("allocation returned"), std::string::npos);
#endif
}
