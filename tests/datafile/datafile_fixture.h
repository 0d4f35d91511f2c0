// Shared fixture of the data file tests: an engine session, a scratch
// directory, and builders for field and index definitions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/fielddef.h"
#include "engine/base/session.h"
#include "engine/datafile/datafile.h"
#include "engine/index/keydef.h"
#include "tests/support/engine_support.h"
#include "tests/support/scratch.h"

namespace dftest {

using namespace Dbbase;
using namespace Dbdata;
using Dbindx::TKeyDefinition;

using testsupport::ErrorOf;

// Builds a field definition without a number; Number fills in FieldNumber later, and Size stays 0
// unless given, as for fixed-size types such as dtInteger.
inline TFieldDefinition Field(std::string name, std::uint8_t type, std::uint8_t size = 0) {
  TFieldDefinition d;
  d.FieldName = std::move(name);
  d.DataType = type;
  d.Size = size;
  return d;
}

// Numbers the fields by position.
inline void Number(std::vector<TFieldDefinition>& fields) {
  // Numbering starts at 1, so the field numbers a test passes to Key match the fields' positions,
  // e.g. {ID, Name} become 1 and 2.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNumber = static_cast<std::uint16_t>(i + 1);
}

// Copies up to 16 field numbers into the fixed KeyFields array in order; the tests describe a
// primary index with an empty name and unique set.
inline TKeyDefinition Key(std::string name, std::vector<std::uint16_t> fieldNumbers, bool unique = false) {
  TKeyDefinition k;
  k.KeyName = std::move(name);
  k.KeyUnique = unique;
  for (std::size_t i = 0; i < fieldNumbers.size() && i < 16; ++i) k.KeyFields[i] = fieldNumbers[i];
  k.KeyFieldCount = static_cast<std::uint8_t>(fieldNumbers.size());
  return k;
}

// Everything CreateDataFile needs, so a test can change one part and leave the rest at their
// defaults; Create normalises fields and keys in place.
struct TTableShape {
  std::vector<TFieldDefinition> fields;
  std::vector<TKeyDefinition> keys;  // primary first; empty = no primary index
  std::uint16_t language = 0;
  std::uint16_t sort = 0;
  bool encrypted = false;
  std::string password;
  std::string description;
  std::uint32_t blobBlockSize = 512;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

class DataFileTest : public ::testing::Test {
 protected:
  // The engine is initialised once per process and then reused; each test gets a fresh scratch
  // directory.
  void SetUp() override {
    if (!VellumInitialized()) InitializeVellum();
    dir_ = testsupport::MakeScratchDir("vellum-datafile");
  }
  // Removal errors go into ec instead of throwing, so a failed cleanup cannot fail the test;
  // clearing the session's passwords keeps one test's keys out of the next.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    GetCurrentFileSession().DeleteAllPasswords();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  std::uintmax_t FileSize(const std::string& name) const { return std::filesystem::file_size(Path(name)); }

  // Reads the whole file as raw bytes; a missing file gives an empty vector because the stream
  // fails at once.
  std::vector<std::uint8_t> ReadBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    // The file was truncated on open, so it holds exactly these bytes afterwards.
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // A closed data file object for the table, exclusive unless told otherwise.
  std::unique_ptr<TDataFile> Table(const std::string& name, bool exclusive = true) {
    // Only names the file and sets the sharing mode; nothing is opened or created here.
    auto t = std::make_unique<TDataFile>();
    t->SetFileName(Path(name));
    t->SetExclusive(exclusive);
    return t;
  }

  // Creates the table; the shape's definitions are normalised in place.
  void Create(const std::string& name, TTableShape& shape) {
    auto t = Table(name);
    Number(shape.fields);
    // An empty key list gets a default key in first place, which stands for no primary index; keys
    // is then never empty, so its size minus one is a valid count of secondary keys.
    if (shape.keys.empty()) shape.keys.push_back(TKeyDefinition{});
    t->CreateDataFile(shape.language, shape.sort, shape.major, shape.minor, shape.encrypted, shape.password,
                      shape.description, shape.blobBlockSize, static_cast<std::uint16_t>(shape.fields.size()),
                      shape.fields.data(), static_cast<std::uint8_t>(shape.keys.size() - 1), shape.keys.data(),
                      true);
  }

  // A table with an integer primary key "ID" and a string "Name" of size 20.
  TTableShape SimpleShape() {
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger), Field("Name", dtString, 20)};
    shape.keys = {Key("", {1}, true)};
    return shape;
  }

  std::string dir_;
};

}  // namespace dftest
