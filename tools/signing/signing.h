// What the tools that sign archives share: reading a password (from UPK_PASSWORD, else from
// the terminal with echo off) and loading the secret keys named on a command line, asking
// for a password only for keys that are protected. Secrets are wiped when they go.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "archive/upk.h"

constexpr size_t kPasswordMax = 1024;  // bytes, the terminating NUL included

// A password in a fixed buffer, wiped on destruction.
struct Password {
  char text[kPasswordMax] = {};
  Password() = default;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();
};

// Reads a password: the value of UPK_PASSWORD when it is set, otherwise one line from the
// controlling terminal with echo off after `prompt` (and, with `confirm`, a second time, which
// must match). False with *error set when there is no terminal, the line is too long, the two
// differ, or the password is empty.
[[nodiscard]] bool ReadPassword(const char* prompt, bool confirm, Password* password,
                                std::string* error);

// Up to 8 secret keys, wiped on destruction.
struct SecretKeys {
  SigningSecretKey keys[kUpkMaxSignatures] = {};
  size_t count = 0;
  SecretKeys() = default;
  SecretKeys(const SecretKeys&) = delete;
  SecretKeys& operator=(const SecretKeys&) = delete;
  ~SecretKeys();
};

// Loads the secret key files at `paths` (1 to 8) into *keys, reading a password for each
// protected one. False with *error set (one line naming the file) on the first failure.
[[nodiscard]] bool LoadSecretKeys(const std::vector<std::string>& paths, SecretKeys* keys,
                                  std::string* error);
