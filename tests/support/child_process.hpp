// Runs a program as a child process, collecting its standard output and
// error, for end-to-end tests of the real binaries. Every wait has a limit
// that only keeps a broken test from hanging.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace hb::testing {

class ChildProcess {
 public:
  using Seconds = std::chrono::seconds;

  // The child gets exactly `env` as its environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    Start(program, args, envp.data());
  }
  // The child inherits the test's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args) { Start(program, args, environ); }

  ~ChildProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_.fd);
    close(err_.fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signo) { kill(pid_, signo); }

  // Read output until `text` shows up in standard error (output) or the
  // child closes it.
  bool WaitForStderr(const std::string& text, Seconds limit = Seconds(20)) { return WaitFor(err_, text, limit); }
  bool WaitForStdout(const std::string& text, Seconds limit = Seconds(20)) { return WaitFor(out_, text, limit); }

  // The next line of standard output (error) with its newline, read after
  // the previous one: "" once the child has closed it.
  std::string StdoutLine(Seconds limit = Seconds(20)) { return NextLine(out_, limit); }
  std::string StderrLine(Seconds limit = Seconds(20)) { return NextLine(err_, limit); }

  // Standard output up to its end, less the lines already taken.
  std::string RestOfStdout(Seconds limit = Seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.open && std::chrono::steady_clock::now() < deadline) Pump(100);
    std::string rest = out_.text.substr(out_.taken);
    out_.taken = out_.text.size();
    return rest;
  }

  // Waits for the child to end and returns its exit status (128 + signal
  // when killed by one).
  int Wait(Seconds limit = Seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Pump(100)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything read so far.
  const std::string& Stdout() const { return out_.text; }
  const std::string& Stderr() const { return err_.text; }
  pid_t Pid() const { return pid_; }

 private:
  struct Pipe {
    int fd = -1;
    bool open = true;
    std::string text;
    std::size_t taken = 0;  // bytes handed out as lines
  };

  void Start(const std::string& program, const std::vector<std::string>& args, char* const* envp) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(program.c_str(), argv.data(), envp);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_.fd = out[0];
    err_.fd = err[0];
  }

  bool WaitFor(const Pipe& p, const std::string& text, Seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.text.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Pump(100)) return p.text.find(text) != std::string::npos;
    }
    return true;
  }

  std::string NextLine(Pipe& p, Seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto nl = p.text.find('\n', p.taken);
    while (nl == std::string::npos && p.open && std::chrono::steady_clock::now() < deadline) {
      Pump(100);
      nl = p.text.find('\n', p.taken);
    }
    const std::size_t end = nl == std::string::npos ? p.text.size() : nl + 1;
    std::string line = p.text.substr(p.taken, end - p.taken);
    p.taken = end;
    return line;
  }

  // One round of reading; false once both pipes are closed.
  bool Pump(int timeoutMs) {
    if (!out_.open && !err_.open) return false;
    pollfd fds[2] = {{out_.open ? out_.fd : -1, POLLIN, 0}, {err_.open ? err_.fd : -1, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    Read(out_, fds[0].revents);
    Read(err_, fds[1].revents);
    return out_.open || err_.open;
  }

  static void Read(Pipe& p, short revents) {
    if (!p.open || !(revents & (POLLIN | POLLHUP))) return;
    char buf[4096];
    const ssize_t n = read(p.fd, buf, sizeof buf);
    if (n <= 0) p.open = false;
    else p.text.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  Pipe out_, err_;
  bool exited_ = false;
};

}  // namespace hb::testing
