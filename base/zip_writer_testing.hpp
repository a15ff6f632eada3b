// The fixture of the ZIP writer's tests: an archive file in a temp
// directory and the real readers (unzip, zipinfo, Python's zipfile).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tool_testing.hpp"
#include "base/files.hpp"

namespace torvex::base {

// Lists an archive as Python's zipfile reads it: one line per entry with
// its name, UTF-8 flag, date and time, size and a CRC check of its bytes.
inline constexpr const char* kListing = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    print(len(infos))
    for i in infos[:int(sys.argv[2])]:
        with z.open(i) as f:
            while f.read(1 << 20):
                pass
        print(i.filename, i.flag_bits & 0x800, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,
              i.file_size, sep='|')
)";

namespace fs = std::filesystem;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MakeTempDir("zip-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/out.zip";
    Result<Fd> fd = OpenFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    file_ = std::move(*fd);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ByteSink sink() { return FdSink(file_.get()); }

  static CommandResult run(const std::string& program, std::vector<std::string> args) {
    return testing::RunTool(program, std::move(args));
  }
  CommandResult python(std::size_t shown) {
    return run("/usr/bin/python3", {"-c", kListing, path_, std::to_string(shown)});
  }

  std::string dir_;
  std::string path_;
  Fd file_;
};

}  // namespace torvex::base
