/*
 * pam_torvex_tunnel: lets only the tunnel account in, and leaves every
 * decision to the login helper, run twice per login the way BSD
 * authentication runs a login script: "challenge" for the prompt, then
 * "response" with the challenge and the answer. The helper runs as the
 * state account with an empty environment and speaks over descriptor 3.
 *
 * Linked against libpam and libc only; sshd loads it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "challenge_scan.h"

/* Marks the entry points that libpam looks up by name, so that they stay visible in a build that
   hides symbols by default. */
#define EXPORTED __attribute__((visibility("default")))

#define TUNNEL_USER "_torvex-tunnel"
#define TUNNEL_CLASS "torvex-tunnel"
#define DEFAULT_HELPER "/usr/local/libexec/torvex/torvex-ssh-auth"
#define DEFAULT_STATE_USER "_torvex-state"
#define REPLY_SIZE 4096
#define REPLY_LIMIT 4094
#define WAIT_MS 20000
/* Upper bound for the child's closing loop when the descriptor limit is larger or unlimited. */
#define CLOSE_LIMIT 65536
/* Holds the largest response: 1023 bytes of challenge, 1023 of answer and two terminators make
   2048. */
#define RESPONSE_SIZE 2050
/* These two exit statuses tell run_helper that the child never became the helper, so a helper that
   exits with either is taken as not started. */
#define CHILD_FAILED 126
#define EXEC_FAILED 127

/* Both pointers borrow from argv or from string literals; nothing here is freed. */
struct options {
  const char *helper;
  const char *state_user;
};

static void read_options(int argc, const char **argv, struct options *o) {
  o->helper = DEFAULT_HELPER;
  o->state_user = DEFAULT_STATE_USER;
  for (int i = 0; i < argc; i++) {
    /* When an option is repeated the last one wins, and unknown arguments are ignored. */
    if (strncmp(argv[i], "helper=", 7) == 0) {
      o->helper = argv[i] + 7;
    } else if (strncmp(argv[i], "state_user=", 11) == 0) {
      o->state_user = argv[i] + 11;
    }
  }
}

/* True when the PAM user is the tunnel account. */
static int is_tunnel_user(pam_handle_t *pamh) {
  const char *user = NULL;
  /* A name that cannot be obtained counts as another user, so errors end in refusal. */
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) return 0;
  return strcmp(user, TUNNEL_USER) == 0;
}

/*
 * The helper's side: descriptor 3 the socket, 0-2 /dev/null, nothing else
 * open, the state account's identity with its own groups (so that it can
 * read the configuration it shares with them), "/", umask 077. Never
 * returns.
 */
static void run_child(const struct options *o, int sock, const char *service) {
  struct passwd *pw = getpwnam(o->state_user);
  /* A state account with uid 0 is turned down here, before any setup, since the helper must not
     run as root. */
  if (pw == NULL || pw->pw_uid == 0) _exit(CHILD_FAILED);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  /* getpwnam returns static storage that a later lookup may overwrite, so the name is copied for
     initgroups below. */
  char name[256];
  if (strlen(pw->pw_name) >= sizeof name) _exit(CHILD_FAILED);
  strcpy(name, pw->pw_name);

  /* The socket was made close-on-exec. dup2 clears that flag on its copy, but does nothing when
     both numbers are equal, so a socket already at 3 has its flag cleared by hand. */
  if (sock == 3) {
    const int flags = fcntl(3, F_GETFD);
    if (flags < 0 || fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) != 0) _exit(CHILD_FAILED);
  } else if (dup2(sock, 3) != 3) {
    _exit(CHILD_FAILED);
  }
  struct rlimit lim;
  long top = CLOSE_LIMIT;
  /* With a soft limit of 1024 the loop closes 0 to 1023, sparing 3. */
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < (rlim_t)CLOSE_LIMIT) {
    top = (long)lim.rlim_cur;
  }
  for (long fd = 0; fd < top; fd++) {
    if (fd != 3) close((int)fd);
  }
  /* open and dup take the lowest free number, so after the loop they must yield 0, 1 and 2 in this
     order; another result means that a descriptor was not closed. */
  if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2) _exit(CHILD_FAILED);

  /* The order matters: once setuid has given up root, the process may no longer set its groups or
     its gid. */
  if (initgroups(name, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(CHILD_FAILED);
  if (getuid() == 0 || geteuid() == 0) _exit(CHILD_FAILED);
  if (chdir("/") != 0) _exit(CHILD_FAILED);
  umask(077);

  /* The service name, "challenge" or "response", is what tells the helper which half of the login
     this run is. */
  char *const argv[] = {"login_-torvex", "-s", (char *)service, TUNNEL_USER, TUNNEL_CLASS, NULL};
  char *const envp[] = {NULL};
  execve(o->helper, argv, envp);
  /* Reached only when execve failed. _exit skips the exit handlers and stdio buffers inherited
     from the host process. */
  _exit(EXEC_FAILED);
}

static int send_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    /* MSG_NOSIGNAL turns a helper that closed early into an EPIPE error, where a SIGPIPE could end
       the process that loaded this module. A short send goes round again with the rest. */
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Reads until the helper closes its end; -1 on a time-out, an error or a
 * reply longer than REPLY_LIMIT. */
static int read_reply(int fd, char *reply, size_t *len) {
  *len = 0;
  for (;;) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    /* The time-out applies to each wait, so it starts anew after every chunk. */
    const int ready = poll(&p, 1, WAIT_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return -1;
    /* The count is never zero, which would look like the end of the reply: at most 4094 bytes are
       kept on entry, leaving room for at least one more. A 4095th byte can thus arrive and trip
       the limit below. */
    const ssize_t n = read(fd, reply + *len, REPLY_SIZE - 1 - *len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    *len += (size_t)n;
    if (*len > REPLY_LIMIT) return -1;
  }
}

/* One helper run; 0 with the reply (zero-terminated, `*reply_len` bytes)
 * when the helper answered, -1 when it could not be run or did not. */
static int run_helper(pam_handle_t *pamh, const struct options *o, const char *service,
                      const char *input, size_t input_len, char *reply, size_t *reply_len) {
  int sv[2];
  *reply_len = 0;
  reply[0] = '\0';
  /* Close-on-exec keeps both ends out of programs the host process may start meanwhile. */
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    pam_syslog(pamh, LOG_ERR, "socketpair: %s", strerror(errno));
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    pam_syslog(pamh, LOG_ERR, "fork: %s", strerror(errno));
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    close(sv[0]);
    run_child(o, sv[1], service);
  }
  /* The parent must drop its copy of the child's end, or read_reply would never see the end of the
     stream after the helper exits. */
  close(sv[1]);
  int ok = 0;
  if (input != NULL && send_all(sv[0], input, input_len) != 0) ok = -1;
  if (ok == 0) {
    /* Ends the helper's input while leaving the other direction open for its reply. Without input,
       as for the challenge, the helper sees the end at once. */
    shutdown(sv[0], SHUT_WR);
    ok = read_reply(sv[0], reply, reply_len);
  }
  reply[*reply_len < REPLY_SIZE ? *reply_len : REPLY_SIZE - 1] = '\0';
  /* The kill has to come before waitpid, which would otherwise block on a helper that is stuck. */
  if (ok != 0) {
    close(sv[0]);
    kill(pid, SIGKILL);
  }
  int status = 0;
  /* An interrupted wait is repeated so that the child is reaped and leaves no zombie in the host
     process. */
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (ok == 0) close(sv[0]);
  if (ok != 0) {
    pam_syslog(pamh, LOG_ERR, "Torvex authentication helper did not answer (%s)", service);
    return -1;
  }
  /* Other exit statuses are not judged here; the caller decides by the reply. */
  if (WIFEXITED(status) &&
      (WEXITSTATUS(status) == CHILD_FAILED || WEXITSTATUS(status) == EXEC_FAILED)) {
    pam_syslog(pamh, LOG_ERR, "Torvex authentication helper could not be started (%s)",
               o->helper);
    return -1;
  }
  return 0;
}

/* Runs the helper, shows its challenge, then runs it again with challenge and answer. Trouble with
   the helper gives PAM_AUTHINFO_UNAVAIL, while a wrong user, a failed prompt or a refused answer
   gives PAM_AUTH_ERR. */
EXPORTED int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags;
  struct options o;
  read_options(argc, argv, &o);
  if (!is_tunnel_user(pamh)) {
    pam_syslog(pamh, LOG_ERR, "refused: this service is only for %s", TUNNEL_USER);
    return PAM_AUTH_ERR;
  }

  char reply[REPLY_SIZE];
  size_t reply_len = 0;
  if (run_helper(pamh, &o, "challenge", NULL, 0, reply, &reply_len) != 0) {
    return PAM_AUTHINFO_UNAVAIL;
  }
  char challenge[TORVEX_CHALLENGE_LIMIT];
  const size_t challenge_len = torvex_find_challenge(reply, reply_len, challenge);
  if (challenge_len == 0) {
    pam_syslog(pamh, LOG_ERR, "Torvex authentication helper returned no challenge");
    return PAM_AUTHINFO_UNAVAIL;
  }

  char *answer = NULL;
  /* The challenge goes through "%s" so that percent signs in it are not taken as format
     directives. */
  if (pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &answer, "%s", challenge) != PAM_SUCCESS ||
      answer == NULL) {
    if (answer != NULL) {
      explicit_bzero(answer, strlen(answer));
      free(answer);
    }
    return PAM_AUTH_ERR;
  }
  char input[RESPONSE_SIZE];
  int result = PAM_AUTH_ERR;
  const size_t answer_len = strlen(answer);
  /* An empty or overlong answer never reaches the helper, and the result stays PAM_AUTH_ERR. The
     upper bound also keeps the copies below within `input`. */
  if (answer_len >= 1 && answer_len < TORVEX_CHALLENGE_LIMIT) {
    memcpy(input, challenge, challenge_len);
    input[challenge_len] = '\0';
    memcpy(input + challenge_len + 1, answer, answer_len);
    input[challenge_len + 1 + answer_len] = '\0';
    /* The message is the challenge, a zero byte, the answer and another zero byte: a challenge of
       5 bytes and an answer of 2 make 9. */
    const size_t input_len = challenge_len + answer_len + 2;
    if (run_helper(pamh, &o, "response", input, input_len, reply, &reply_len) != 0) {
      result = PAM_AUTHINFO_UNAVAIL;
    } else if (reply_len == 10 && memcmp(reply, "authorize\n", 10) == 0) {
      /* The reply must be exactly these ten bytes; one that merely begins with them does not let
         the user in. */
      result = PAM_SUCCESS;
    }
  }
  /* explicit_bzero is used because a plain memset of memory no longer read may be optimized away. */
  explicit_bzero(input, sizeof input);
  explicit_bzero(answer, answer_len);
  free(answer);
  return result;
}

EXPORTED int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

EXPORTED int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags;
  (void)argc;
  (void)argv;
  /* Checks the user again, so the verdict does not depend on pam_sm_authenticate having run
     before. */
  return is_tunnel_user(pamh) ? PAM_SUCCESS : PAM_PERM_DENIED;
}

EXPORTED int pam_sm_open_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)flags;
  (void)argc;
  (void)argv;
  return is_tunnel_user(pamh) ? PAM_SUCCESS : PAM_SESSION_ERR;
}

EXPORTED int pam_sm_close_session(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
