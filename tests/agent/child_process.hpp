// Runs a program as a child process with its own environment, collecting its
// standard output and error, for end-to-end tests of the real binary.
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

namespace hb::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~ChildProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void Signal(int signo) { kill(pid_, signo); }

  // Reads output until `text` shows up in standard error or the child ends;
  // the limit only keeps a broken test from hanging.
  bool WaitForStderr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Pump(100)) return stderr_.find(text) != std::string::npos;
    }
    return true;
  }

  // The same for standard output.
  bool WaitForStdout(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Pump(100)) return stdout_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the child to end and returns its exit status (128 + signal
  // when killed by one).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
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

  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }
  pid_t Pid() const { return pid_; }

 private:
  // One round of reading; false once both pipes are closed.
  bool Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (outOpen_ ? 1 : 0) + (errOpen_ ? 1 : 0);
    if (open == 0) return false;
    if (!outOpen_) fds[0].fd = -1;
    if (!errOpen_) fds[1].fd = -1;
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    char buf[4096];
    if (outOpen_ && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) outOpen_ = false;
      else stdout_.append(buf, n);
    }
    if (errOpen_ && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) errOpen_ = false;
      else stderr_.append(buf, n);
    }
    return outOpen_ || errOpen_;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool outOpen_ = true, errOpen_ = true;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

}  // namespace hb::testing
