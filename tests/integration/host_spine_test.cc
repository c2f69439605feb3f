// The host programs' transport, envelope and dispatch, through real processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempState.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;

// Gives each test a fresh TempState; only the trace and nmclient tests use its root() for their
// files.
class HostSpine : public ::testing::Test {
 protected:
  venk::test::TempState state_;
};

// One request and the exact answer frame it must produce; name labels any failure through
// SCOPED_TRACE.
struct Exchange {
  const char* name;
  const char* request;
  const char* answer;
};

// All cases go through one host process in order, so each exchange also checks that the earlier
// requests, malformed ones included, left the host able to serve. A failed ASSERT returns from
// this helper only, which skips the remaining cases and the exit checks.
void RunExchanges(const char* program, std::initializer_list<Exchange> cases) {
  HostPipe host(program);
  ASSERT_TRUE(host.started());
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host.Send(c.request));
    auto answer = host.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(c.answer, *answer);
  }
  host.CloseInput();
  // Nothing but frames on the output, and a clean exit when the input closes.
  EXPECT_EQ("", host.ReadRest());
  EXPECT_EQ(0, host.Wait());
}

TEST_F(HostSpine, SigningHostAnswers) {
  // The answers carry these rules. Names match in any case and come back in one spelling.
  // GetVersion refuses any element, but a params that is not an array passes. A missing params, a
  // non-string randomId or unparsable JSON gets the envelope with an empty name. Only the first
  // JSON value is read. A randomId is echoed only when it is non-empty.
  RunExchanges(
      SIGNING_HOST,
      {
          {"checkHost, empty params", R"({"function":"checkHost","params":[]})",
           R"({"function":"CheckHost","errorcode":0,"result":0})"},
          {"checkHost in capitals, one element", R"({"function":"CHECKHOST","params":[1]})",
           R"({"function":"CheckHost","errorcode":0,"result":0})"},
          {"GetVersion with id", R"({"function":"GetVersion","params":[],"randomId":"7"})",
           R"({"function":"GetVersion","errorcode":0,"result":"3.4.0.4","randomId":"7"})"},
          {"member names ignore case", R"({"Function":"GetVersion","PARAMS":[]})",
           R"({"function":"GetVersion","errorcode":0,"result":"3.4.0.4"})"},
          {"empty id is not echoed", R"({"function":"GetVersion","params":[],"randomId":""})",
           R"({"function":"GetVersion","errorcode":0,"result":"3.4.0.4"})"},
          {"getversion with an element", R"({"function":"getversion","params":["x"]})",
           R"({"function":"GetVersion","errorcode":-2147024809,"result":false})"},
          {"GetVersion with params not an array", R"({"function":"GetVersion","params":"x"})",
           R"({"function":"GetVersion","errorcode":0,"result":"3.4.0.4"})"},
          {"unknown name with id", R"({"function":"Launch","params":[],"randomId":"42"})",
           R"({"function":"Launch", "errorcode":-2146893779, "result":false, "randomId":"42"})"},
          {"enrollment command unknown here", R"({"function":"VENK_GetVersion","params":[]})",
           R"({"function":"VENK_GetVersion", "errorcode":-2146893779, "result":false})"},
          {"no params", R"({"function":"GetVersion","randomId":"1"})",
           R"({"function":"", "errorcode":-2146893779, "result":false})"},
          {"randomId a number", R"({"function":"GetVersion","params":[],"randomId":7})",
           R"({"function":"", "errorcode":-2146893779, "result":false})"},
          {"invalid JSON", R"({"function":)",
           R"({"function":"", "errorcode":-2146893779, "result":false})"},
          {"second object ignored", R"({"function":"checkHost","params":[]} {"function":"x"})",
           R"({"function":"CheckHost","errorcode":0,"result":0})"},
      });
}

TEST_F(HostSpine, EnrollmentHostAnswers) {
  // The enrollment host knows its own VENK_ names and checkHost, even with params as an object,
  // but answers the signing host's GetVersion as unknown.
  RunExchanges(
      ENROLLMENT_HOST,
      {
          {"version", R"({"function":"VENK_GetVersion","params":[],"randomId":"a"})",
           R"({"function":"VENK_GetVersion","errorcode":0,"result":"3.2.0.2","randomId":"a"})"},
          {"version with an element", R"({"function":"venk_getversion","params":[0]})",
           R"({"function":"VENK_GetVersion","errorcode":-2147024809,"result":false})"},
          {"checkHost", R"({"function":"checkHost","params":{}})",
           R"({"function":"CheckHost","errorcode":0,"result":0})"},
          {"signing command unknown here", R"({"function":"GetVersion","params":[]})",
           R"({"function":"GetVersion", "errorcode":-2146893779, "result":false})"},
      });
}

TEST_F(HostSpine, BodyWithZeroByteParsedUpToIt) {
  HostPipe host(SIGNING_HOST);
  std::string body = R"({"function":"checkHost","params":[]})";
  // The frame length counts the zero byte and the "{{{" after it, so the host receives them; the
  // answer shows that parsing stopped at the zero.
  body += '\0';
  body += "{{{";
  ASSERT_TRUE(host.Send(body));
  EXPECT_EQ(R"({"function":"CheckHost","errorcode":0,"result":0})", host.Receive().value_or(""));
}

// A length field of zero or of all ones ends the host as cleanly as closed input, and nothing
// after it is answered. Among these cases, only input that announces bytes which never arrive ends
// with status 38.
TEST_F(HostSpine, EndOfInput) {
  struct Case {
    const char* name;
    std::string bytes;
    int exitCode;
  } cases[] = {
      {"length field zero", std::string(4, '\0') + "ignored", 0},
      {"length field FF FF FF FF", std::string(4, '\xFF'), 0},
      {"closed input", "", 0},
      {"short length field of zeros", std::string("\x00\x00", 2), 0},
      // The missing length bytes count as zero: 5 bytes announced, none sent.
      {"short length field", std::string("\x05\x00", 2), 38},
      // The body never completes: the read ends with a failure, not a hang.
      {"truncated body", std::string("\x10\x00\x00\x00{\"fun", 9), 38},
  };
  // Each case needs a new host, since every input here ends the host's reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostPipe host(SIGNING_HOST);
    // WriteRaw adds no framing, so the bytes listed are exactly the length field and body the host
    // sees.
    ASSERT_TRUE(host.WriteRaw(c.bytes));
    host.CloseInput();
    EXPECT_EQ("", host.ReadRest());
    EXPECT_EQ(c.exitCode, host.Wait());
  }
}

// Unknown names are echoed in the envelope, which gives a response of any size.
std::string RequestForResponseSize(size_t size) {
  // The unknown name sits between the shell's empty quotes, so the answer is exactly `size` bytes.
  // For 1048576 the name is 1048576 minus shell.size() 'n's. size must be at least shell.size(),
  // or the unsigned subtraction wraps.
  const std::string shell = R"({"function":"", "errorcode":-2146893779, "result":false})";
  std::string name(size - shell.size(), 'n');
  return R"({"function":")" + name + R"(","params":[]})";
}

TEST_F(HostSpine, ResponseSizeLimit) {
  HostPipe host(SIGNING_HOST);
  ASSERT_TRUE(host.Send(RequestForResponseSize(1048576)));
  uint32_t length = 0;
  auto answer = host.Receive(&length);
  ASSERT_TRUE(answer.has_value());
  // A 1 MiB answer goes out with its true length; one byte more and the length field reads
  // 0xFFFFFFFF instead.
  EXPECT_EQ(1048576u, length);
  ASSERT_TRUE(host.Send(RequestForResponseSize(1048577)));
  answer = host.Receive(&length);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(0xFFFFFFFFu, length);
  // The host stops after telling the browser.
  EXPECT_EQ("", host.ReadRest());
  // An exit status keeps only its low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(255, host.Wait());  // -1
}

// A checkHost request of exactly `size` bytes: its one argument fills it.
std::string CheckHostOfSize(size_t size) {
  // head is 35 characters and tail is 3, so CheckHostOfSize(64) carries 26 'a's. Any size below 38
  // wraps the subtraction.
  const std::string head = R"({"function":"checkHost","params":[")", tail = R"("]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

constexpr char kCheckHostAnswer[] = R"({"function":"CheckHost","errorcode":0,"result":0})";
constexpr char kErrorEnvelope[] = R"({"function":"", "errorcode":-2146893779, "result":false})";
constexpr size_t kMiB = 1 << 20;

// Writes a frame announcing `size` bytes and sends them in pieces, so the
// test itself never holds the body.
bool StreamFrame(HostPipe& host, size_t size) {
  // The length goes out in 4 bytes, least significant first. For example, 0xFFFFFFF0 is sent as F0
  // FF FF FF.
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  if (!host.WriteRaw(prefix)) return false;
  // One 1 MiB piece is reused, and the last write is cut to what is left: 64 MiB + 1 gives 64 full
  // pieces and then 1 byte. A failed write stops at once.
  const std::string piece(kMiB, 'x');
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, piece.size());
    if (!host.WriteRaw(piece.substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Frames up to the browsers' own limit (64 MiB) are served; a longer one is
// answered with the error envelope and skipped, and the host reads on.
TEST_F(HostSpine, RequestFrameLimit) {
  // One host serves every case, so the 64-byte request checks that the host read on past the
  // refused frame before it.
  HostPipe host(SIGNING_HOST);
  struct Case {
    const char* name;
    size_t size;
    bool stream;  // a body that is no request at all
    const char* answer;
  } cases[] = {
      {"largest frame", 64 * kMiB, false, kCheckHostAnswer},
      {"a request one byte longer", 64 * kMiB + 1, false, kErrorEnvelope},
      {"small request after a refused one", 64, false, kCheckHostAnswer},
      {"length near 4 GiB", 0xFFFFFFF0u, true, kErrorEnvelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Non-streamed sizes are real checkHost requests of exactly that length; streamed ones are 'x'
    // bytes written through StreamFrame.
    ASSERT_TRUE(c.stream ? StreamFrame(host, c.size) : host.Send(CheckHostOfSize(c.size)));
    EXPECT_EQ(c.answer, host.Receive().value_or("<none>"));
  }
  host.CloseInput();
  EXPECT_EQ(0, host.Wait());
}

// The host's peak memory: a refused frame is never held, an accepted one is
// held once as text and once parsed.
TEST_F(HostSpine, FrameMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address checker's quarantine keeps freed memory resident";
#endif
  // maxRssKb is the peak over the host's whole life, so each measurement needs its own process and
  // is read only after Wait.
  auto peakKb = [](const std::function<void(HostPipe&)>& session) {
    HostPipe host(SIGNING_HOST);
    session(host);
    host.CloseInput();
    EXPECT_EQ(0, host.Wait());
    return host.maxRssKb();
  };
  // A 64-byte request sets the baseline the other two peaks are compared with.
  const long idle = peakKb([](HostPipe& host) {
    ASSERT_TRUE(host.Send(CheckHostOfSize(64)));
    EXPECT_EQ(kCheckHostAnswer, host.Receive().value_or(""));
  });
  const long refused = peakKb([](HostPipe& host) {
    ASSERT_TRUE(StreamFrame(host, 100 * kMiB));
    EXPECT_EQ(kErrorEnvelope, host.Receive().value_or(""));
  });
  constexpr size_t kAccepted = 48 * kMiB;
  const long accepted = peakKb([](HostPipe& host) {
    ASSERT_TRUE(host.Send(CheckHostOfSize(kAccepted)));
    EXPECT_EQ(kCheckHostAnswer, host.Receive().value_or(""));
  });
  // The ratio turns the growth from KiB to bytes and divides by the frame: 2.0 would mean two
  // copies of the 48 MiB body.
  std::printf(
      "host peak RSS: idle %ld KiB, refused 100 MiB frame %ld KiB, accepted 48 MiB frame "
      "%ld KiB (%.2f x the frame above idle)\n",
      idle, refused, accepted, double(accepted - idle) * 1024 / kAccepted);
  // 4 * 1024 KiB allows 4 MiB of growth, against the 100 MiB that were streamed.
  EXPECT_LT(refused - idle, 4 * 1024) << "the refused frame was held";
  // Growth must stay under 2.2 times the frame, about 105.6 MiB for 48 MiB: room for one text copy
  // and one parsed copy.
  EXPECT_LT(double(accepted - idle) * 1024, 2.2 * kAccepted);
}

TEST_F(HostSpine, EnrollmentInstallSwitch) {
  {
    // Exits without reading: the input is never closed here.
    HostPipe host(ENROLLMENT_HOST, {"-I"});
    EXPECT_EQ(0, host.Wait());
    EXPECT_EQ("", host.ReadRest());
  }
  {
    // With "-i" followed by another argument, the host still serves requests as usual.
    HostPipe host(ENROLLMENT_HOST, {"-i", "extra"});
    ASSERT_TRUE(host.Send(R"({"function":"checkHost","params":[]})"));
    EXPECT_EQ(R"({"function":"CheckHost","errorcode":0,"result":0})", host.Receive().value_or(""));
    host.CloseInput();
    EXPECT_EQ(0, host.Wait());
  }
}

// What the browsers put on a host's command line: Chromium the caller's origin (and, on some
// systems, the parent window), Firefox the manifest's path and the extension's id. None of it
// may be taken for "-i" or stop a host from serving.
TEST_F(HostSpine, BrowserArgumentsServeMessages) {
  // Each entry is the argument list one browser passes. Both hosts are run with each list and must
  // answer, echoing randomId.
  const std::vector<std::vector<std::string>> commandLines = {
      {"chrome-extension://agjakcmgloliminiaobokamnjghpklok/"},
      {"chrome-extension://agjakcmgloliminiaobokamnjghpklok/", "--parent-window=0"},
      {"/usr/lib/mozilla/native-messaging-hosts/venk.daviro.json", "kits@venk.invalid"},
  };
  for (const char* program : {SIGNING_HOST, ENROLLMENT_HOST}) {
    for (const auto& args : commandLines) {
      SCOPED_TRACE(std::string(program) + " " + args[0]);
      HostPipe host(program, args);
      ASSERT_TRUE(host.Send(R"({"function":"checkHost","params":[],"randomId":"7"})"));
      EXPECT_EQ(R"({"function":"CheckHost","errorcode":0,"result":0,"randomId":"7"})",
                host.Receive().value_or(""));
      host.CloseInput();
      EXPECT_EQ(0, host.Wait());
    }
  }
}

TEST_F(HostSpine, BootTimeTraceReachesItsFileOnly) {
  // The trace file lives in the test's own folder, so each run starts without one.
  std::string file = state_.root() + "/trace.log";
  std::string cmd = std::string(VENKCTL) + " trace on --file " + file + " >/dev/null";
  // Trace is switched on before the host starts, so the host has to pick the setting up when it
  // boots. venkctl's own output is discarded.
  ASSERT_EQ(0, std::system(cmd.c_str()));
  HostPipe host(SIGNING_HOST);
  ASSERT_TRUE(host.Send(R"({"function":"getversion","params":[1]})"));
  EXPECT_EQ(R"({"function":"GetVersion","errorcode":-2147024809,"result":false})",
            host.Receive().value_or(""));
  host.CloseInput();
  EXPECT_EQ("", host.ReadRest());
  EXPECT_EQ(0, host.Wait());
  // The rejected getversion must leave its parameter-check line, a "--OK" mark and its FUNCTION
  // header in the file.
  std::string trace = venk::test::ReadFileText(file);
  EXPECT_NE(std::string::npos,
            trace.find("nmGetVersion - Check parameter(Args count) [Reason:0 != nArgsCount]"))
      << trace;
  EXPECT_NE(std::string::npos, trace.find("--OK")) << trace;
  EXPECT_NE(std::string::npos, trace.find("FUNCTION #10 | nmGetVersion")) << trace;

  // Off again: a new host leaves the file as it was.
  ASSERT_EQ(0, std::system((std::string(VENKCTL) + " trace off >/dev/null").c_str()));
  HostPipe quiet(SIGNING_HOST);
  ASSERT_TRUE(quiet.Send(R"({"function":"checkHost","params":[]})"));
  ASSERT_TRUE(quiet.Receive().has_value());
  quiet.CloseInput();
  EXPECT_EQ(0, quiet.Wait());
  // After trace off, a full exchange by a new host must leave the file byte for byte as it was.
  EXPECT_EQ(trace, venk::test::ReadFileText(file));
}

// Counts bytes below 0x20 other than newline, and DEL. Bytes from 0x80 up are not counted, so the
// UTF-8 form of U+009B (C2 9B) is checked separately.
bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7F;
  });
}

// Page text reaches the trace escaped, and showing the trace never sends a
// control character to the terminal, whoever wrote the file.
TEST_F(HostSpine, TraceOfHostileTextIsSafeToShow) {
  std::string file = state_.root() + "/trace.log";
  ASSERT_EQ(
      0, std::system((std::string(VENKCTL) + " trace on --file " + file + " >/dev/null").c_str()));
  HostPipe host(SIGNING_HOST);
  ASSERT_TRUE(
      host.Send("{\"function\":\"\\u001b]0;owned\\u0007 | ERROR #8 | x\","
                "\"params\":[\"\\u001b[2J\"],\"randomId\":\"\\u009b31m\"}"));
  ASSERT_TRUE(host.Receive().has_value());
  host.CloseInput();
  EXPECT_EQ(0, host.Wait());
  std::string trace = venk::test::ReadFileText(file);
  EXPECT_FALSE(HasControlBytes(trace));
  // ESC and BEL appear as \x1b and \x07, and each '|' inside page text gets a backslash. The real
  // separator before it stays bare.
  EXPECT_NE(std::string::npos, trace.find("| \\x1b]0;owned\\x07 \\| ERROR #8 \\| x\n")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("\xc2\x9b"));

  // A file written by someone else with raw control characters.
  {
    // The lines are appended directly, so they reach the file without passing through the host's
    // escaping.
    FILE* f = fopen(file.c_str(), "a");
    ASSERT_TRUE(f);
    fputs(
        "forged \x1b[2J\x07 line\r\n\xc2\x9b"
        "31m\xff\n",
        f);
    fclose(f);
  }
  std::string shown = state_.root() + "/shown.txt";
  ASSERT_EQ(0, std::system((std::string(VENKCTL) + " trace show >" + shown).c_str()));
  std::string out = venk::test::ReadFileText(shown);
  EXPECT_FALSE(HasControlBytes(out));
  EXPECT_EQ(std::string::npos, out.find("\xc2\x9b"));
  EXPECT_NE(std::string::npos, out.find("forged \\x1b[2J\\x07 line\\r\n\\u009b31m\\xff\n")) << out;
  // Backslashes already in the file are left alone, so the host's "\|" is not doubled.
  EXPECT_NE(std::string::npos, out.find("ERROR #8 \\| x"))
      << "escapes of the writer are shown as they are";
}

// nmclient reads one request per input line, frames each for the host program it is given, and
// prints each answer on a line of its own, error envelopes included.
TEST_F(HostSpine, NmclientPrintsOneAnswerPerLine) {
  std::string in = state_.root() + "/requests.jsonl", out = state_.root() + "/answers.txt";
  FILE* f = fopen(in.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("{\"function\":\"GetVersion\",\"params\":[]}\n{\"function\":\"x\",\"params\":[]}\n", f);
  fclose(f);
  std::string cmd = std::string(NMCLIENT) + " " + SIGNING_HOST + " <" + in + " >" + out;
  EXPECT_EQ(0, std::system(cmd.c_str()));
  EXPECT_EQ(
      "{\"function\":\"GetVersion\",\"errorcode\":0,\"result\":\"3.4.0.4\"}\n"
      "{\"function\":\"x\", \"errorcode\":-2146893779, \"result\":false}\n",
      venk::test::ReadFileText(out));
}

}  // namespace
