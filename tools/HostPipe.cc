/*
 * Starts a host program with one pipe feeding its standard input and another carrying its standard
 * output, then exchanges length-prefixed frames over them. The constructor spawns the host and
 * keeps only the parent's ends: in_ for writing and out_ for reading. Send and WriteRaw write to
 * in_, while Receive and ReadRest read from out_. CloseInput ends the host's input so it sees end
 * of file, and Wait reaps the host once and caches its status and peak memory. The destructor
 * closes both ends and, if Wait never reaped the host, kills and reaps it.
 */
#include "tools/HostPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The host inherits this process's environment through posix_spawn.
extern char** environ;

namespace venk {

// The size goes first as four bytes, least significant first, so a 300-byte body is preceded by 2C
// 01 00 00.
std::string Frame(const std::string& body) {
  std::string frame;
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame + body;
}

HostPipe::HostPipe(const std::string& program, const std::vector<std::string>& args) {
  // Ignoring SIGPIPE process-wide makes a write to a host that has exited return an error in
  // WriteRaw instead of ending this process.
  signal(SIGPIPE, SIG_IGN);
  int toHost[2], fromHost[2];
  // O_CLOEXEC keeps these ends out of the host; the dup2 copies made on stdin and stdout do not
  // carry the flag, so the host gets exactly those two.
  if (pipe2(toHost, O_CLOEXEC) != 0) return;
  if (pipe2(fromHost, O_CLOEXEC) != 0) {
    close(toHost[0]);
    close(toHost[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // On spawn failure pid_ stays -1 and started() reports false, but the pipe ends below are still
  // kept and closed by the destructor.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The host's ends must be closed here, or out_ would never reach end of file after the host
  // exits, and the host would not see end of file when in_ closes.
  close(toHost[0]);
  close(fromHost[1]);
  in_ = toHost[1];
  out_ = fromHost[0];
  pid_ = pid;
}

HostPipe::~HostPipe() {
  CloseInput();
  if (out_ >= 0) close(out_);
  // status_ stays -1 until Wait reaps the host, so an unreaped host is killed and reaped here
  // rather than left behind.
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool HostPipe::WriteRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    // Interrupted writes are retried and short writes resume at done; a zero or negative return
    // reports failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HostPipe::Send(const std::string& body) { return WriteRaw(Frame(body)); }

namespace {
bool ReadExactly(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}
}  // namespace

std::optional<std::string> HostPipe::Receive(uint32_t* rawLength) {
  unsigned char prefix[4];
  if (!ReadExactly(out_, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  // The top byte is widened before shifting so that it lands in bits 24 to 31 of an unsigned
  // value, the inverse of Frame.
  uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
  if (rawLength) *rawLength = n;
  // This length returns an empty body without reading further; callers tell it apart from a real
  // empty body only through rawLength.
  if (n == 0xFFFFFFFFu) return std::string();
  std::string body(n, '\0');
  if (!ReadExactly(out_, body.data(), n)) return std::nullopt;
  return body;
}

std::string HostPipe::ReadRest() {
  std::string rest;
  char buf[4096];
  for (;;) {
    ssize_t got = read(out_, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    rest.append(buf, static_cast<size_t>(got));
  }
  return rest;
}

void HostPipe::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// The status is cached so that repeated calls give the same code and the destructor knows the host
// is reaped; ru_maxrss is reported in KiB on Linux.
int HostPipe::Wait() {
  if (pid_ <= 0) return -1;
  if (status_ == -1) {
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    status_ = status;
    maxRssKb_ = usage.ru_maxrss;
  }
  // A host ended by a signal gives -1, and so does a host that never started.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace venk
