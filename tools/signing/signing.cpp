/*
 * Obtains passwords and signing keys for command-line tools. LoadSecretKeys tries a key file
 * without a password first and calls ReadPassword only when the result says one is needed.
 * ReadPassword takes the environment value if it is set and otherwise prompts on the controlling
 * terminal. Password and SecretKeys erase their contents on destruction, which also covers the
 * early error returns.
 */
#include "signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "common/result.h"

namespace {

// Reads one line from the terminal `fd` into `out`; false when it does not fit or reading
// fails.
bool ReadLine(int fd, char* out, size_t size) {
  // One byte is kept for the NUL, so a 1024-byte buffer accepts 1023 characters. End of input
  // before a line end counts as failure.
  size_t used = 0;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n' || c == '\r') break;
    if (used + 1 >= size) return false;
    out[used++] = c;
  }
  out[used] = '\0';
  return true;
}

bool ReadFromTerminal(const char* prompt, char* out, size_t size, std::string* error) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "no terminal to read a password from (set UPK_PASSWORD)";
    return false;
  }
  struct termios saved;
  const bool isTerminal = tcgetattr(fd, &saved) == 0;
  if (isTerminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the newline, so later output starts on a fresh line although the typed text
    // stays hidden.
    quiet.c_lflag |= ECHONL;
    (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool ok = write(fd, prompt, strlen(prompt)) >= 0 && ReadLine(fd, out, size);
  // Restored before ok is examined, so a failed read also gets its echo back.
  if (isTerminal) (void)tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  if (!ok) {
    sodium_memzero(out, size);
    *error = "cannot read the password from the terminal";
  }
  return ok;
}

}  // namespace

Password::~Password() { sodium_memzero(text, sizeof(text)); }

SecretKeys::~SecretKeys() {
  // Covers all slots, not just the first count, so a key left partly loaded by a failure is wiped
  // too.
  for (SigningSecretKey& key : keys) wipe_secret_key(&key);
}

bool ReadPassword(const char* prompt, bool confirm, Password* password, std::string* error) {
  if (const char* env = getenv("UPK_PASSWORD")) {
    // Leaves room for the NUL, so the strcpy below fits.
    if (strlen(env) >= sizeof(password->text)) {
      *error = "UPK_PASSWORD is too long";
      return false;
    }
    strcpy(password->text, env);
  } else {
    if (!ReadFromTerminal(prompt, password->text, sizeof(password->text), error)) return false;
    if (confirm) {
      Password again;
      if (!ReadFromTerminal("Password (again): ", again.text, sizeof(again.text), error))
        return false;
      if (strcmp(again.text, password->text) != 0) {
        *error = "the passwords differ";
        return false;
      }
    }
  }
  if (password->text[0] == '\0') {
    *error = "empty password (use -W for a key without one)";
    return false;
  }
  return true;
}

bool LoadSecretKeys(const std::vector<std::string>& paths, SecretKeys* keys, std::string* error) {
  // Also keeps the slot index within the fixed array, provided the caller passes keys whose count
  // is still 0.
  if (paths.empty() || paths.size() > kUpkMaxSignatures) {
    *error = "an archive takes 1 to 8 signatures";
    return false;
  }
  for (const std::string& path : paths) {
    SigningSecretKey* key = &keys->keys[keys->count];
    int rv = read_secret_key_file(path.c_str(), nullptr, key);
    if (rv == UE_KEY_NEEDS_PASSWORD) {
      Password password;
      std::string prompt = "Password for " + path + ": ";
      if (!ReadPassword(prompt.c_str(), false, &password, error)) return false;
      rv = read_secret_key_file(path.c_str(), password.text, key);
    }
    if (rv != UE_OK) {
      *error = "cannot read the secret key " + path + ": " + FailureReason(rv, errno);
      return false;
    }
    // Advanced only after success, so the slots below count hold loaded keys.
    ++keys->count;
  }
  return true;
}
