// Rotation of one kind of log file: numbered copies, renumbering, trimming,
// compression of the older copies and a new empty file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "pkg/logging/file_logger.hpp"
#include "pkg/logging/gzip.hpp"
#include "platform/os/dir.hpp"
#include "platform/text/strconv.hpp"

namespace tarnisol::logging {

const platform::Error ErrOutputExists = platform::NewError("output file exists");
const platform::Error ErrInvalidFile = platform::NewError("Invalid File");

namespace {

// The extension: from the last '.' after the last '/', or empty.
std::string_view ext(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; i--) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace

platform::Result<postfixId> getFilePostfixId(std::string_view name) {
  postfixId r;
  std::string_view e = ext(name);
  if (e == ".gz") {
    r.gzipped = true;
    name.remove_suffix(3);
    e = ext(name);
  }
  // The live file is the one name without a number; a compressed file
  // without one ("info.log.gz") is no copy of it, so it is left alone
  // rather than taken for the live file a second time.
  if (e == ".log") {
    if (r.gzipped) return platform::Fail(ErrInvalidFile);
    return r;
  }
  if (e.size() > 1) {
    auto v = platform::strconv::ParseUint(e.substr(1), 10, 32);
    if (!v) return platform::Fail(v.error());
    if (*v == 0) return platform::Fail(ErrInvalidFile);
    r.id = static_cast<uint32_t>(*v);
    return r;
  }
  return platform::Fail(ErrInvalidFile);
}

std::string logFileId::Ext() const { return std::to_string(ID) + (GZipped ? ".gz" : ""); }

void setNewIDs(std::vector<logFileId>& files) {
  std::stable_sort(files.begin(), files.end(), [](const logFileId& a, const logFileId& b) { return a.ID > b.ID; });
  if (files.empty()) return;
  // Odd entries hold their numbers: they count for the run of numbers that
  // moves up, but do not move, and no file moves onto them.
  std::vector<uint32_t> odd;
  for (const auto& f : files) {
    if (f.Odd) odd.push_back(f.ID);
  }
  auto up = [&](uint32_t id) {
    do id++;
    while (std::find(odd.begin(), odd.end(), id) != odd.end());
    return id;
  };
  for (std::size_t i = 0; i + 1 < files.size(); i++) {
    // files[i + 1] still has its old number here.
    if (!files[i].Odd && files[i].ID == files[i + 1].ID + 1) files[i].ID = up(files[i].ID);
  }
  if (!files.back().Odd && files.back().ID == 0) files.back().ID = up(0);
}

platform::Error gzipFile(const std::string& path) { return gzipCopyOf(path, nullptr); }

platform::Error gzipCopyOf(const std::string& path, const fileIdentity* expected) {
  // Never waits on what is there (a FIFO would hold the open until a writer
  // comes) nor follows a link; only the file examined is taken.
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    const int e = errno;
    if (e == ELOOP) return platform::Errorf("open %s: not a regular file", path);
    return platform::SysErr("open", path, e);
  }
  struct stat st {};
  const bool regular = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || (expected && (st.st_dev != expected->dev || st.st_ino != expected->ino))) {
    ::close(in);
    return platform::Errorf(regular ? "open %s: not the file rotated there" : "open %s: not a regular file", path);
  }
  const std::string out = path + ".gz";
  // The copy keeps the live file's permission bits. Made anew (O_EXCL,
  // which never follows a link), so what is removed on a failure is only
  // ever this call's own file.
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    ::close(in);
    if (e == EEXIST) return ErrOutputExists;
    return platform::SysErr("open", out, e);
  }
  const GzipOutcome gz = gzipCopy(in, path, fd, out);
  platform::Error err = gz.setup ? platform::NewError("gzip: cannot start compression") : gz.copy;
  if (::close(fd) != 0 && !err) err = platform::SysErr("close", out, errno);
  ::close(in);
  if (!err && ::unlink(path.c_str()) != 0) err = platform::SysErr("remove", path, errno);
  if (err) ::unlink(out.c_str());
  return err;
}

void fileLogger::waitCompression() {
  if (gz_.joinable()) gz_.join();
}

platform::Error fileLogger::rotateFileType(int kind) {
  // The copies a previous rotation is still compressing must be settled
  // before the names are read.
  waitCompression();
  const std::string base = kKindFiles[kind];
  auto names = platform::ReadDirNames(baseDir_);
  if (!names) return names.error();

  std::unique_lock<std::mutex> out(outMtx_);
  if (fds_[kind] >= 0 && fds_[kind] != STDOUT_FILENO) ::close(fds_[kind]);
  fds_[kind] = -1;
  closed_[kind] = true;

  std::vector<logFileId> files;
  std::string leftAlone;  // the odd entries' names
  int64_t n = 0;          // copies of ours, the live file included
  for (const std::string& name : *names) {
    if (name.compare(0, base.size(), base) != 0) continue;
    auto id = getFilePostfixId(name);
    if (!id) continue;
    // Only regular files are copies; anything else at such a name is left
    // as it is, never opened, moved, counted or removed. The live file
    // moves whatever it is, but is compressed only as the regular file
    // seen here.
    struct stat st;
    const bool regular = ::lstat((baseDir_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const bool odd = id->id != 0 && !regular;
    logFileId f{name, id->id, id->gzipped, odd};
    if (regular) f.Regular = fileIdentity{st.st_dev, st.st_ino};
    files.push_back(std::move(f));
    n += odd ? 0 : 1;
    if (odd) leftAlone += (leftAlone.empty() ? "" : ", ") + name;
  }
  setNewIDs(files);

  std::vector<std::pair<std::string, fileIdentity>> compress;
  platform::Error err;
  const int maxFiles = maxFiles_.load();
  int64_t k = 0;  // position among the copies, oldest first
  for (const logFileId& f : files) {
    if (f.Odd) continue;
    const bool keep = maxFiles < 1 || k > n - maxFiles;
    k++;
    if (keep) {
      const std::string from = baseDir_ + "/" + f.OrigName;
      const std::string to = baseDir_ + "/" + base + "." + f.Ext();
      if (::rename(from.c_str(), to.c_str()) != 0) {
        err = platform::Errorf("rename %s %s: %s", from, to, platform::ErrnoText(errno));
        break;
      }
      if (f.ID > 1 && !f.GZipped && f.Regular) compress.emplace_back(to, *f.Regular);
    } else {
      // A name, never a directory with what it holds.
      (void)::unlink((baseDir_ + "/" + f.OrigName).c_str());
    }
  }
  if (!err) {
    const std::string p = baseDir_ + "/" + base;
    // Made anew (O_EXCL: whatever took the name since is neither followed,
    // waited on nor truncated); it keeps the live file's permission bits.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    closed_[kind] = false;
    if (fd < 0) {
      err = platform::SysErr("open", p, errno);
    } else {
      fds_[kind] = fd;
    }
  }
  out.unlock();
  if (!compress.empty()) {
    // Compression failures leave the uncompressed copy under its new name.
    try {
      gz_ = std::thread([list = compress] {
        for (const auto& [p, id] : list) (void)gzipCopyOf(p, &id);
      });
    } catch (const std::system_error&) {
      for (const auto& [p, id] : compress) (void)gzipCopyOf(p, &id);
    }
  }
  if (!leftAlone.empty()) {
    static const char* const kinds[4] = {"error", "warn", "info", "access"};
    logRotateError(platform::Errorf("rotate %s file: left alone (not a regular file): %s", kinds[kind], leftAlone));
  }
  return err;
}

}  // namespace tarnisol::logging
