// Writes the seed corpus of every fuzz target: fuzz_seeds DIR makes
// DIR/TARGET/NAME for each seed. Seeds are small valid (and a few deliberately
// short or lying) inputs, so that the fuzzer starts from the real layouts.
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host/jrn.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class Writer {
 public:
  Writer& U8(uint8_t v) { bytes.push_back(v); return *this; }
  Writer& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
  Writer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& Raw(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); return *this; }
  Writer& Sized16(const Bytes& b) { return U16(uint16_t(b.size())).Raw(b); }
  // An item text as the scanner writes it: byte length with the NUL, UTF-16LE.
  Writer& Text(const std::u16string& text) {
    if (text.empty()) return U32(0);
    U32(uint32_t(2 * text.size() + 2));
    for (char16_t c : text) U16(uint16_t(c));
    return U16(0);
  }
  Bytes bytes;
};

Bytes Event(uint32_t code, uint32_t p1, uint32_t p2,
            const std::vector<std::pair<uint32_t, std::u16string>>& items, int32_t count) {
  Writer w;
  w.U32(code).U32(p1).U32(p2).U32(uint32_t(count));
  for (const auto& item : items) w.U32(7).U32(item.first).Text(item.second);
  return w.bytes;
}

Bytes Event(uint32_t code, const std::vector<std::pair<uint32_t, std::u16string>>& items) {
  return Event(code, 11, 22, items, int32_t(items.size()));
}

Bytes Blob(const std::vector<std::pair<uint32_t, Bytes>>& chunks, bool closing = true) {
  Writer w;
  w.U32(0).U32(0).U32(0).U32(0);
  for (const auto& chunk : chunks) w.U32(chunk.first).U32(uint32_t(chunk.second.size())).Raw(chunk.second);
  if (closing) w.U32(0).U32(0);
  uint32_t total = uint32_t(w.bytes.size());
  for (int i = 0; i < 4; ++i) w.bytes[8 + i] = uint8_t(total >> (8 * i));
  return w.bytes;
}

Bytes Codes(const std::vector<uint32_t>& codes) {
  Writer w;
  for (uint32_t c : codes) w.U32(c);
  return w.bytes;
}

Bytes Text(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

Bytes Reply(uint32_t code, const Bytes& payload, int32_t statedDelta = 0) {
  Writer w;
  w.U32(code).U32(uint32_t(int32_t(payload.size()) + statedDelta)).Raw(payload);
  return w.bytes;
}

bool Put(const std::filesystem::path& dir, const std::string& target,
         const std::vector<Bytes>& seeds) {
  std::filesystem::path folder = dir / target;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(folder / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    if (!out) return false;
  }
  return true;
}

std::vector<Bytes> ScanEventSeeds() {
  return {
      Bytes{1, 2, 3},
      Event(1, {}),
      Event(104, {{5, u"C:\\eicar.com"}, {9, u""}, {3, u"EICAR-Test-File"}}),
      Event(117, {{1, u"ab"}}),
      Event(104, 1, 2, {{1, u"x"}, {2, u"y"}}, 5),
      Event(112, 0, 0, {}, int32_t(0x80000000u)),
      Event(134, 0, 0, {{1, u"a"}}, 1000000),
  };
}

std::vector<Bytes> HostCommandSeeds() {
  return {
      Bytes{},
      Bytes{1, 2, 3},
      Reply(0x1000, {}),
      Reply(0x1004, Text("secret")),
      Reply(2, Bytes(12, 0xAB)),
      Reply(2, Bytes(4, 1), 100),
  };
}

std::vector<Bytes> SettingsSeeds() {
  Bytes policy = {1, 2, 3, 4};
  Bytes truncated = Blob({{1009, Codes({104, 112})}});
  truncated[8] = uint8_t(truncated.size() - 6);
  return {
      Blob({{1005, policy}, {1006, Text("report.jrn")}, {1008, Codes({1})}, {1009, Codes({104, 117, 1})}}),
      Blob({{1006, Text("")}, {1008, Codes({0})}, {1009, Bytes(10, 7)}}),
      Blob({{1009, {}}, {1005, policy}}),
      Blob({{1005, policy}, {0, {}}, {1009, Codes({5})}}),
      Blob({{1006, Bytes{'a', 'b'}}, {1008, Bytes{1}}}),
      truncated,
      Bytes(27, 0),
  };
}

std::vector<Bytes> ReceiveMessageSeeds() {
  std::vector<Bytes> seeds;
  // selector, flags, [id], [class], context (16-bit sized), reply (16-bit sized), buffer
  seeds.push_back(Writer().U8(0).U8(0).Sized16({}).Sized16({}).Raw(Event(104, {{5, u"f.com"}})).bytes);
  seeds.push_back(Writer().U8(0).U8(0).Sized16({}).Sized16({}).Raw(Event(1, {})).bytes);
  seeds.push_back(Writer().U8(0).U8(0).Sized16({}).Sized16({}).Raw(Bytes{}).bytes);
  seeds.push_back(Writer().U8(1).U8(0).Sized16({}).Sized16({}).Raw(Bytes(24, 9)).bytes);
  seeds.push_back(Writer().U8(5).U8(0).Sized16(Text("password?")).Sized16(Reply(0x1004, Text("pw"))).bytes);
  seeds.push_back(Writer().U8(12).U8(0x04).Sized16({}).Sized16({}).bytes);
  seeds.push_back(Writer().U8(0x80).U8(0).U32(0x12345678).Sized16({}).Sized16({}).Raw(Bytes(8, 1)).bytes);
  seeds.push_back(Writer().U8(0).U8(0x13).U32(0x11111111).Sized16({}).Sized16({}).Raw(Event(3, {})).bytes);
  return seeds;
}

std::vector<Bytes> UserRequestSeeds() {
  return {
      Writer().U8(0).U8(0).Sized16(Text("disinfect?")).Raw(Reply(0x1000, Codes({1}))).bytes,
      Writer().U8(4).U8(0).Sized16(Bytes(20, 3)).Raw(Reply(0x1004, Bytes(12, 0x55))).bytes,
      Writer().U8(10).U8(1).Sized16(Bytes(4, 1)).bytes,
      Writer().U8(2).U8(0).Sized16({}).Raw(Bytes{1, 2}).bytes,
      Writer().U8(3).U8(0).Sized16(Bytes(8, 2)).Raw(Reply(0x1003, Bytes(40, 7))).bytes,
      Writer().U8(6).U8(0).Sized16(Bytes(8, 2)).Raw(Reply(0x1005, Bytes(4, 7), 9)).bytes,
  };
}

// Registry values for the trace session: kind and bytes of "TraceLevel", kind
// and 16-bit-sized bytes of "TraceFile", the number of lines (kinds: 0 absent,
// 1 DWORD, 2 string, 3 binary).
std::vector<Bytes> TraceRegistrySeeds() {
  auto seed = [](uint8_t levelKind, Bytes level, uint8_t fileKind, const std::string& file,
                 uint8_t lines) {
    level.resize(8, 0);
    Bytes out = {levelKind};
    out.insert(out.end(), level.begin(), level.end());
    out.push_back(fileKind);
    out.push_back(static_cast<uint8_t>(file.size()));
    out.push_back(static_cast<uint8_t>(file.size() >> 8));
    out.insert(out.end(), file.begin(), file.end());
    out.push_back(lines);
    return out;
  };
  return {
      seed(1, {5}, 2, "trace.log", 3),
      seed(1, {1}, 3, "binary-name.log", 2),
      seed(0, {}, 2, "no-level.log", 1),
      seed(2, {'5', 0}, 0, "", 4),
      seed(3, {1, 2, 3, 4, 5, 6, 7, 8}, 3, std::string(300, 'n'), 5),
      seed(1, {0xFF, 0xFF, 0xFF, 0xFF}, 2, std::string("loÿg"), 1),
  };
}

// A journal written by the report library itself, and shorter copies of it.
std::vector<Bytes> JournalSeeds(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / "journal.tmp";
  std::error_code error;
  std::filesystem::remove(file, error);
  static const TJrnField fields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                                      {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
  static const TJrnIndex indexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                                       {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                                       {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};
  {
    CJrnDB db;
    if (db.Create(file.string().c_str(), 6, fields, 3, indexes, 2, 4)) {
      static const char16_t text[] = u"C:\\eicar.com";
      for (uint32_t i = 0; i < 3; ++i) {
        uint32_t a = i, b = 104 + i, c = 0;
        const void* data[6] = {&a, &b, &c, text, &c, nullptr};
        uint32_t sizes[6] = {4, 4, 4, sizeof(text), 4, 0};
        db.Insert(data, sizes, int(i % 2 == 0 ? 1 : 3));
      }
      db.Close();
    }
  }
  std::ifstream in(file, std::ios::binary);
  Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file, error);
  std::vector<Bytes> seeds = {whole, Bytes{}};
  if (whole.size() > 9) seeds.push_back(Bytes(whole.begin(), whole.end() - 9));
  if (whole.size() > 1) seeds.push_back(Bytes(whole.begin(), whole.begin() + whole.size() / 2));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  bool ok = Put(dir, "scan_event_decode", ScanEventSeeds()) &&
            Put(dir, "host_command_parse", HostCommandSeeds()) &&
            Put(dir, "settings_blob", SettingsSeeds()) &&
            Put(dir, "receive_message", ReceiveMessageSeeds()) &&
            Put(dir, "user_request", UserRequestSeeds()) &&
            Put(dir, "journal_reader", JournalSeeds(dir)) &&
            Put(dir, "report_reader", JournalSeeds(dir)) &&
            Put(dir, "trace_session_registry", TraceRegistrySeeds());
  if (!ok) {
    fprintf(stderr, "fuzz_seeds: cannot write the seeds under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
