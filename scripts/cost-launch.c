/* Compiler launcher that records what each compile or link cost.
 *
 * Usage: cost-launch <log> <command> [args...]
 * Runs the command, waits for it, and appends one line to <log>:
 *   <cpu seconds> <peak resident KiB> <wall seconds> <output file>
 * CPU is user + system time of the command and every process it waited for (ccache and the
 * compiler under it); the peak is the largest of them. One write per line, so parallel compiles
 * never interleave. Exits with the command's status; a log that cannot be written never fails
 * the build. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cost-launch <log> <command> [args...]\n");
    return 2;
  }
  const char* out = "?";
  for (int i = 2; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-o") == 0) out = argv[i + 1];
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("cost-launch: fork");
    return 127;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    fprintf(stderr, "cost-launch: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("cost-launch: wait");
      return 127;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  char line[4096];
  int n = snprintf(line, sizeof line, "%.3f %ld %.3f %s\n", seconds(ru.ru_utime) + seconds(ru.ru_stime),
                   ru.ru_maxrss, (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, out);
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0 && n < (int)sizeof line) (void)!write(fd, line, n);
    close(fd);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
