// Shared fixture of the index tests: an engine session, a scratch
// directory, and a fake owning table.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/base/session.h"
#include "engine/index/indexfile.h"
#include "tests/support/engine_support.h"

namespace indextest {

using testsupport::ErrorOf;

// Stands in for the table that owns an index file: each answer comes from the public fields below,
// so a test sets language, encryption, transaction state or record count directly before the index
// file reads them.
class TFakeOwner : public Dbindx::TIndexOwner {
 public:
  std::string DataFileName() const override { return "fake.dat"; }
  std::uint16_t LanguageID() const override { return language; }
  std::uint16_t SortID() const override { return 0; }
  // Returns null for a field number never added.
  const Dbbase::TFieldDefinition* FieldDefinition(std::uint16_t n) const override {
    auto it = fields.find(n);
    return it == fields.end() ? nullptr : &it->second;
  }
  bool Encrypted() const override { return encrypted; }
  bool TransactionActive() const override { return transaction; }
  // Tied to the same flag as TransactionActive, so setting transaction turns both answers on
  // together.
  bool ChangesStayInMemory() const override { return transaction; }
  std::int32_t PhysicalRecordsUsed() const override { return physicalRecords; }

  void AddField(std::uint16_t n, std::uint8_t type, std::uint8_t physicalSize) {
    Dbbase::TFieldDefinition f;
    f.FieldNumber = n;
    f.DataType = type;
    f.PhysicalSize = physicalSize;
    // Adding the same number again replaces the earlier definition.
    fields[n] = f;
  }

  std::map<std::uint16_t, Dbbase::TFieldDefinition> fields;
  std::uint16_t language = 0;
  bool encrypted = false;
  bool transaction = false;
  std::int32_t physicalRecords = 0;
};

class IndexTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name; '/' is replaced because
  // parameterised test names contain it, which would nest directories. A leftover directory of the
  // same name is removed first.
  void SetUp() override {
    Dbbase::InitializeVellum();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / ("vellum-index-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The error_code overload keeps a failed removal from throwing; the engine is shut down only
  // after the files are gone.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Dbbase::ExitVellum();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace indextest
