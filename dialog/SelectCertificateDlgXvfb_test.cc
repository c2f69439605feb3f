// The dialog on a virtual display, driven by synthetic keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the demo with its arguments under Xvfb, waits for the dialog ($w), runs
// the driver commands and returns the demo's line.
std::string RunDemo(const std::string& args, const std::string& driver) {
  const std::string script = std::string("\"") + VENK_DIALOG_DEMO + "\" " + args +
                             " & pid=$!; "
                             "w=$(xdotool search --sync --onlyvisible --name 'Windows Security' "
                             "| head -1); sleep 1.5; xdotool windowfocus --sync \"$w\"; " +
                             driver + "; wait $pid";
  const std::string command =
      "LANG=en_US.UTF-8 LC_ALL= timeout 60 xvfb-run -a -s '-screen 0 1920x1080x24' sh -c " +
      ShellQuote(script) + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

class DialogOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("xvfb-run") || !Have("xdotool")) GTEST_SKIP() << "xvfb-run and xdotool needed";
  }
};

TEST_F(DialogOnXvfb, DownAndEnterChooseTheSecondCard) {
  std::filesystem::create_directories(VENK_ARTIFACT_DIR);
  const std::string shot = std::string(VENK_ARTIFACT_DIR) + "/select-dialog-3-cards.png";
  std::filesystem::remove(shot);
  EXPECT_EQ(RunDemo("--shot=" + shot + " carol Alice bob", "xdotool key --delay 150 Down Return"),
            "result=0x00000000 name=bob\n");
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
}

TEST_F(DialogOnXvfb, EscapeCancels) {
  EXPECT_EQ(RunDemo("carol Alice bob", "xdotool key Escape"), "result=0xa0071002 name=\n");
}

// Shown twice, Alice would be the second card too.
TEST_F(DialogOnXvfb, ACertificateFoundTwiceIsOneCard) {
  EXPECT_EQ(RunDemo("Alice Alice bob", "xdotool key --delay 150 Down Return"),
            "result=0x00000000 name=bob\n");
}

// The second card, double-clicked, opens the viewer (without it the driver
// stops before the dialog ends and no line comes back); closing the viewer
// leaves the dialog open, and OK returns the card the first click selected.
TEST_F(DialogOnXvfb, DoubleClickShowsTheCertificateAndKeepsTheDialog) {
  const std::string driver =
      "xdotool mousemove --window \"$w\" 150 150 click --repeat 2 --delay 80 1; "
      "v=$(timeout 10 xdotool search --sync --onlyvisible --name '^Certificate$' | head -1); "
      "[ -n \"$v\" ] || exit 3; sleep 0.5; xdotool windowfocus --sync \"$v\" key Escape; "
      "sleep 0.5; xdotool windowfocus --sync \"$w\" key Return";
  EXPECT_EQ(RunDemo("carol Alice bob", driver), "result=0x00000000 name=bob\n");
}

}  // namespace
