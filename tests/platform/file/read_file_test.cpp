/*
 * Checks what reading a whole file returns: the exact bytes for regular files and links to them,
 * and an empty result for paths that cannot or must not be read. Each test works in a temporary
 * folder of its own, which SetUp makes and TearDown removes. The cases use real system objects
 * such as a FIFO, /dev/zero and /proc, so they need a Linux-like system.
 */
#include "platform/file/read_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;

class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern must be a writable string, and it
    // holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path path = directory_ / name;
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path directory_;
};

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct ReadCase {
  std::string name;
  std::string path;
  std::string expected;
};

TEST_F(ReadWholeFileTest, WhatComesBack) {
  const std::string content("a picture\0with a zero byte\xFF", 27);
  const std::string fifo = (directory_ / "fifo").string();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeroLink = (directory_ / "zero-link").string();
  std::filesystem::create_symlink("/dev/zero", zeroLink);
  const std::string fileLink = (directory_ / "file-link").string();
  std::filesystem::create_symlink(Write("linked.bin", content), fileLink);

  // In the last row the part before the zero byte names an existing file. A C call would stop
  // there and read "cut", so the empty result shows that the path was not shortened.
  const ReadCase cases[] = {
      {"regular file", Write("picture.bin", content), content},
      {"empty file", Write("empty.bin", ""), ""},
      {"link to a file", fileLink, content},
      {"missing file", (directory_ / "missing.bin").string(), ""},
      {"empty path", "", ""},
      {"directory", directory_.string(), ""},
      // Neither may block or read for ever.
      {"FIFO without a writer", fifo, ""},
      {"endless device", "/dev/zero", ""},
      {"link to an endless device", zeroLink, ""},
      {"empty device", "/dev/null", ""},
      {"zero byte inside the path", Write("cut", content) + std::string("\0.png", 5), ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsString(ReadWholeFile(c.path)), c.expected);
  }
}

// A path is the file system's own bytes, whatever program text can spell; only a shown name is
// converted, and what GBK lacks shows as "?".
TEST_F(ReadWholeFileTest, NamesAreTheFileSystemsOwnBytes) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string shown;  // UTF-8
  };
  const Case cases[] = {
      {"GBK", "模板图 1.jpg", "模板图 1.jpg"},
      {"Latin", "Ärger.png", "?rger.png"},
      {"Hangul", "사진.png", "??.png"},
      {"emoji", "😀.gif", "?.gif"},
      {"bytes that are no UTF-8", "\xFF\xC0.bmp", "??.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.fileName, "picture bytes");
    EXPECT_EQ(AsString(ReadWholeFile(path)), "picture bytes");
    EXPECT_TRUE(IsRegularFile(path));
    EXPECT_EQ(ShownFileName(c.fileName), Gbk(c.shown));
  }
}

TEST_F(ReadWholeFileTest, SizeLimit) {
  const std::string path = Write("ten.bin", "0123456789");
  // The limit is inclusive, and a file above it gives nothing rather than its first bytes.
  EXPECT_EQ(AsString(ReadWholeFile(path, 10)), "0123456789");
  EXPECT_EQ(AsString(ReadWholeFile(path, 9)), "");
}

TEST_F(ReadWholeFileTest, FilesThatReportNoSizeAreReadToTheirEnd) {
  // Files under /proc report a size of 0, so neither the reading nor the limit can rely on the
  // reported size.
  const Bytes status = ReadWholeFile("/proc/self/status");
  EXPECT_NE(AsString(status).find("Name:"), std::string::npos);
  EXPECT_EQ(AsString(ReadWholeFile("/proc/self/status", 16)), "");
}

}  // namespace
}  // namespace tessaly
