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

// Runs the demo with `cards` candidates under Xvfb, waits for its window,
// presses `keys` and returns the demo's line.
std::string RunDemo(int cards, const std::string& keys, const std::string& shot = "") {
  const std::string script =
      std::string("\"") + VENK_DIALOG_DEMO + "\" " + std::to_string(cards) + " " + shot +
      " & pid=$!; "
      "w=$(xdotool search --sync --onlyvisible --name 'Windows Security' | head -1); "
      "sleep 1.5; xdotool windowfocus --sync \"$w\" key --delay 150 " +
      keys +
      "; "
      "wait $pid";
  const std::string command =
      "LANG=en_US.UTF-8 LC_ALL= timeout 60 xvfb-run -a -s '-screen 0 1920x1080x24' sh -c '" +
      std::string() +
      [&] {
        std::string quoted;
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
      }() +
      "' 2>/dev/null";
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
  EXPECT_EQ(RunDemo(3, "Down Return", shot), "result=0x00000000 name=bob\n");
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
}

TEST_F(DialogOnXvfb, EscapeCancels) {
  EXPECT_EQ(RunDemo(3, "Escape"), "result=0xa0071002 name=\n");
}

}  // namespace
