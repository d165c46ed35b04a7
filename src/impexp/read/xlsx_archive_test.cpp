/*
 * Builds small archives in a test folder and checks which limit each one trips, mostly by the
 * whole message. Each changed set of limits starts from the defaults and lowers one value, so a
 * refusal has one cause. A missing file must give the internal kind, while text that is no zip
 * must give the message about opening.
 */
#include "impexp/read/xlsx_archive.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "impexp/read/read_test_support.hpp"

namespace pelmar {
namespace {

using namespace read_test_support;

// Random bytes hardly compress, so these members can't trip the ratio test. The fixed seed gives
// the same bytes on each run.
std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(XlsxArchive, SizesAndRatiosFromTheDirectory) {
  TestFolder folder;
  // Both texts shrink to almost nothing, but only this one is above the 1 MiB from which ratios
  // count.
  const std::string zeros_2mb(2 * 1048576, '0');
  const std::string zeros_900kb(900 * 1024, '0');
  write_zip(folder / "ok.xlsx", {{"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/sheet1.xml", zeros_900kb}});
  write_zip(folder / "bomb.xlsx", {{"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/sheet1.xml", zeros_2mb}});
  write_zip(folder / "strings.xlsx", {{"xl/SharedStrings.xml", noise(3000)}, {"xl/big.xml", noise(3000)}});
  write_bytes(folder / "text.xlsx", "not a zip at all");

  ReadLimits limits;
  EXPECT_TRUE(check_xlsx_archive(folder / "ok.xlsx", limits));
  // An empty string stands for a workbook that passed.
  const auto refusal = [&](const char* name, const ReadLimits& with) {
    auto checked = check_xlsx_archive(folder / name, with);
    return checked ? std::string() : checked.error().message;
  };
  EXPECT_EQ(refusal("bomb.xlsx", limits),
            "the workbook's xl/worksheets/sheet1.xml expands more than 500\u00d7 (a compression bomb?) \u2014 "
            "refusing to read it");
  ReadLimits strings = limits;
  // Both members hold 3000 bytes, and only the shared texts are held to this limit. The capital S
  // shows that case is ignored.
  strings.xlsx_strings_bytes = 2000;
  EXPECT_EQ(refusal("strings.xlsx", strings),
            "the workbook's xl/SharedStrings.xml unzips to more than the 2000 bytes limit \u2014 save the sheet as CSV "
            "and import that");
  ReadLimits members = limits;
  // One byte under the size of xl/big.xml; the shared texts come first but have their own limit.
  members.xlsx_member_bytes = 2999;
  EXPECT_EQ(refusal("strings.xlsx", members),
            "the workbook's xl/big.xml unzips to more than the 2999 bytes limit \u2014 save the sheet as CSV and "
            "import that");
  ReadLimits small = limits;
  small.xlsx_file_bytes = 100;
  EXPECT_EQ(refusal("ok.xlsx", small),
            "the workbook is larger than the 100 bytes limit for Excel imports \u2014 save it as CSV and import that");
  EXPECT_TRUE(refusal("text.xlsx", limits).starts_with("couldn't open the workbook: ")) << refusal("text.xlsx", limits);
  auto missing = check_xlsx_archive(folder / "missing.xlsx", limits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::internal);
}

}  // namespace
}  // namespace pelmar
