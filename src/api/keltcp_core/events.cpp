// The event log: one JSON object per line, on one clock (CLOCK_MONOTONIC,
// in µs) that every process on the machine shares, so that the two
// programs' logs can be laid side by side.
#include <cstdio>
#include <ctime>
#include <string>

#include "api/keltcp_core.h"

bool events_on = false;

namespace {

std::FILE *events_file = nullptr;
const char *events_side = "client";

// The kind of a PDU from its flags: SYN, SYN-ACK, ACK or DATA.
const char *kind_of(const kel_tcp_header &h) {
    if (h.syn != 0 && h.ack != 0) {
        return "SYN-ACK";
    }
    if (h.syn != 0) {
        return "SYN";
    }
    if (h.ack != 0) {
        return "ACK";
    }
    return "DATA";
}

// `text` as a JSON string, quotes included.
std::string json_string(const char *text) {
    std::string out = "\"";
    for (const char *c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

}  // namespace

uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool events_open(const char *path, const char *side, const char *settings) {
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        return false;
    }
    // Line-buffered: each event reaches the file as it happens, so that a
    // log is whole up to the moment a program is killed, whatever signal
    // ends it.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    events_file = f;
    events_side = side;
    events_on = true;
    events_write("start", (",\"settings\":" + json_string(settings)).c_str());
    return true;
}

void events_write(const char *ev, const char *fields) {
    if (events_file == nullptr) {
        return;
    }
    // The time is read under the file's lock, so that the lines of the
    // process are in time order, whichever thread wrote each.
    flockfile(events_file);
    const unsigned long long t = monotonic_usec();
    std::fprintf(events_file, "{\"t_us\":%llu,\"side\":\"%s\",\"ev\":\"%s\"%s}\n", t, events_side, ev, fields);
    funlockfile(events_file);
}

void events_pdu(const char *ev, const kel_tcp_header &h, int32_t size, const char *more) {
    char fields[192];
    std::snprintf(fields, sizeof fields, ",\"kind\":\"%s\",\"seq\":%lu,\"ack_num\":%lu,\"size\":%ld%s", kind_of(h),
                  static_cast<unsigned long>(h.seq_num), static_cast<unsigned long>(h.ack_num), static_cast<long>(size),
                  more);
    events_write(ev, fields);
}

void events_datagram(const char *ev, const char *datagram, int32_t size, const char *more) {
    events_pdu(ev, decode_header(datagram), size - kHeaderSize, more);
}

void events_close() {
    if (events_file == nullptr) {
        return;
    }
    // The file stays open to the end of the process: a thread that still
    // writes finds it there. Everything written is in it once this returns.
    events_write("end", "");
    std::fflush(events_file);
}
