#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/result.h"
#include "common/tokenizer.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"

ActionTarget::~ActionTarget() {
  delete[] manifestPath;
  delete[] targetPath;
}

int ActionTarget::Fill(const char* validPath) {
  std::unique_ptr<char[]> relative(new (std::nothrow) char[kMaxPath]());
  if (!relative) return UE_MEMORY;
  // check_path has bounded the length below kMaxPath.
  memcpy(relative.get(), validPath, strlen(validPath) + 1);
  char* absolute = MakeInstallPath(validPath);
  if (!absolute) return UE_PARSE;
  delete[] manifestPath;
  delete[] targetPath;
  manifestPath = relative.release();
  targetPath = absolute;
  return UE_OK;
}

int ActionTarget::Parse(char** cursor, bool isDirectory) {
  const char* path = get_valid_path(cursor, isDirectory);
  if (!path) return UE_PARSE;
  return Fill(path);
}

int ActionTarget::Assign(char* path, bool isDirectory) {
  int rv = check_path(path, isDirectory);
  if (rv != UE_OK) return rv;
  return Fill(path);
}

int SkipArgumentSeparator(char** cursor) {
  return NextToken("\"", cursor) ? UE_OK : UE_PARSE;
}

int ParseConditionPath(char** cursor, char** conditionPath) {
  const char* path = get_valid_path(cursor, false);
  if (!path) return UE_PARSE;
  std::unique_ptr<char[]> absolute(MakeInstallPath(path));
  if (!absolute) return UE_PARSE;
  if (SkipArgumentSeparator(cursor) != UE_OK) return UE_PARSE;
  delete[] *conditionPath;
  *conditionPath = absolute.release();
  return UE_OK;
}

bool ConditionHolds(char** conditionPath, bool runWhenPresent) {
  bool present = access(*conditionPath, F_OK) == 0;
  if (present == runWhenPresent) return true;
  delete[] *conditionPath;
  *conditionPath = nullptr;
  return false;
}
