#include "ready_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "archive/package_reader.h"
#include "common/raii.h"

// One archive whose entries may serve. Lookups and the stored bytes go through the first
// reader's index, which is loaded once and then only read; decoding needs a reader of its own
// per thread, so readers of the same file are kept for the next check.
struct ReadySource {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  UpkArchive* index = nullptr;  // the first reader's archive
  std::mutex lock;
  std::vector<std::unique_ptr<PackageReader>> readers;  // all of them, under `lock`
  std::vector<PackageReader*> idle;                      // those free, under `lock`
};

struct ReadyEntries {
  std::vector<std::unique_ptr<ReadySource>> sources;
  std::atomic<size_t> taken{0};
};

void ReadyEntriesCloser::operator()(ReadyEntries* ready) const { delete ready; }

namespace {

// A reader of the file `source` names, with its index loaded; null when the file cannot be
// opened as an archive or is no longer the file first opened.
std::unique_ptr<PackageReader> OpenReader(ReadySource* source) {
  const int fd = open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (source->inode != 0 && (st.st_dev != source->device || st.st_ino != source->inode))) {
    close(fd);
    return nullptr;
  }
  if (source->inode == 0) {  // the first reader, opened before any thread runs
    source->device = st.st_dev;
    source->inode = st.st_ino;
  }
  auto reader = std::make_unique<PackageReader>();
  reader->aheadThreads = 0;
  if (reader->OpenDescriptor(fd) != UE_OK || !reader->IsArchive()) return nullptr;
  return reader;
}

PackageReader* Borrow(ReadySource* source) {
  {
    std::lock_guard<std::mutex> hold(source->lock);
    if (!source->idle.empty()) {
      PackageReader* reader = source->idle.back();
      source->idle.pop_back();
      return reader;
    }
  }
  std::unique_ptr<PackageReader> reader = OpenReader(source);
  if (!reader) return nullptr;
  std::lock_guard<std::mutex> hold(source->lock);
  source->readers.push_back(std::move(reader));
  return source->readers.back().get();
}

void GiveBack(ReadySource* source, PackageReader* reader) {
  std::lock_guard<std::mutex> hold(source->lock);
  source->idle.push_back(reader);
}

// The decoded entry as it arrives, against the file it must equal.
struct Comparison {
  FILE* expected;
  std::vector<char> buffer;
  uint64_t matched = 0;
};

ssize_t CompareWrite(void* cookie, const char* data, size_t size) {
  auto* c = static_cast<Comparison*>(cookie);
  if (c->buffer.size() < size) c->buffer.resize(size);
  if (fread(c->buffer.data(), 1, size, c->expected) != size ||
      memcmp(c->buffer.data(), data, size) != 0)
    return -1;  // the decoder stops at the first difference
  c->matched += size;
  return static_cast<ssize_t>(size);
}

// Whether entry `name` of `reader` decodes, within the applier's rules, to exactly the
// `size` bytes of the file at `path`.
bool DecodesTo(PackageReader* reader, const std::string& name, const std::string& path,
               uint64_t size) {
  UniqueFile expected(fopen(path.c_str(), "rb"));
  if (!expected) return false;
  Comparison comparison{expected.get(), {}, 0};
  cookie_io_functions_t io = {nullptr, CompareWrite, nullptr, nullptr};
  FILE* sink = fopencookie(&comparison, "w", io);
  if (!sink) return false;
  setvbuf(sink, nullptr, _IONBF, 0);
  const int rv = reader->ExtractToStream(name.c_str(), sink);
  const bool closed = fclose(sink) == 0;
  return rv == UE_OK && closed && comparison.matched == size &&
         fgetc(expected.get()) == EOF;
}

// Copies the stored bytes of `entry` to the new file `staged`.
bool CopyStored(UpkArchive* archive, const UpkEntry* entry, const std::string& staged,
                mode_t mode) {
  const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  bool ok = fd >= 0;
  std::vector<char> buffer(kExtractBufferSize);
  for (int32_t at = 0; ok && at < static_cast<int32_t>(entry->length);) {
    const int32_t got = upk_read_entry(archive, entry, at, buffer.data(),
                                       static_cast<int32_t>(buffer.size()));
    if (got <= 0) {
      fprintf(stderr, "mkupdate: cannot read the entry %s: %s\n", entry->name,
              got < 0 ? strerror(errno) : "the archive ends early");
      if (fd >= 0) close(fd);
      return false;
    }
    ok = WriteAll(fd, buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  // The mode is set apart from the creation, which the umask trims.
  if (ok) ok = fchmod(fd, mode & 0777) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) fprintf(stderr, "mkupdate: cannot write %s: %s\n", staged.c_str(), strerror(errno));
  return ok;
}

}  // namespace

ReadyEntriesPtr ready_entries_open(const std::vector<std::string>& paths, bool quiet) {
  ReadyEntriesPtr ready(new (std::nothrow) ReadyEntries);
  if (!ready) return nullptr;
  for (const std::string& path : paths) {
    auto source = std::make_unique<ReadySource>();
    source->path = path;
    std::unique_ptr<PackageReader> first = OpenReader(source.get());
    if (!first) {
      if (!quiet)
        fprintf(stderr, "mkupdate: note: %s is no readable update archive; none of its "
                "entries serve again\n", path.c_str());
      continue;
    }
    bool again = false;
    for (const auto& other : ready->sources)
      again = again || (other->device == source->device && other->inode == source->inode);
    if (again) continue;
    source->index = first->archive;
    source->idle.push_back(first.get());
    source->readers.push_back(std::move(first));
    ready->sources.push_back(std::move(source));
  }
  if (ready->sources.empty()) return nullptr;
  return ready;
}

std::vector<size_t> ready_entries_candidates(ReadyEntries* ready, const std::string& name,
                                             mode_t mode, uint64_t size) {
  std::vector<size_t> found;
  for (size_t k = 0; ready && k < ready->sources.size(); ++k) {
    UpkArchive* archive = ready->sources[k]->index;
    const UpkEntry* entry = upk_find_entry(archive, name.c_str());
    uint64_t stated = 0;
    if (entry && entry->mode == (mode & 0777) && xz_entry_stated_size(archive, entry, &stated) &&
        stated == size)
      found.push_back(k);
  }
  return found;
}

uint64_t ready_entries_check_memory() { return kPackageDictLimit + 2 * kExtractBufferSize; }

ReadyResult ready_entries_take(ReadyEntries* ready, const std::vector<size_t>& candidates,
                               const std::string& name, const std::string& source,
                               uint64_t size, mode_t mode, const std::string& staged,
                               uint64_t* storedSize) {
  for (size_t k : candidates) {
    ReadySource* from = ready->sources[k].get();
    PackageReader* reader = Borrow(from);
    if (!reader) continue;
    const bool same = DecodesTo(reader, name, source, size);
    GiveBack(from, reader);
    if (!same) continue;
    const UpkEntry* entry = upk_find_entry(from->index, name.c_str());
    if (!CopyStored(from->index, entry, staged, mode)) return ReadyResult::kFailed;
    *storedSize = entry->length;
    ready->taken.fetch_add(1);
    return ReadyResult::kTaken;
  }
  return ReadyResult::kNone;
}

size_t ready_entries_taken(const ReadyEntries* ready) { return ready ? ready->taken.load() : 0; }
