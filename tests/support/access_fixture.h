// Shared pieces of the data-access tests: the message of the database
// error a statement raised, and a fixture with a scratch directory whose
// default session starts and ends each test as a fresh program has it (no
// databases, no exception report, the engine shut down).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "access/database.h"
#include "access/session.h"
#include "engine/base/session.h"
#include "framework/component.h"
#include "framework/exceptions.h"
#include "tests/support/scratch.h"

namespace testsupport {

// The message of the database error f raised ("" when it raised none).
template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Dbfw::Exception& e) {
    return e.Message();
  }
  return "";
}

inline void ResetDefaultSession() {
  Dbcomps::Session().Close();
  Dbcomps::Session().SetKeepConnections(true);
  for (Dbcomps::TVellumDatabase* d : Dbcomps::Session().Databases()) delete d;
  Dbfw::SetExceptionReport(nullptr);
  if (Dbbase::VellumInitialized()) Dbbase::ExitVellum();
}

class TAccessTest : public ::testing::Test {
 protected:
  explicit TAccessTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    ResetDefaultSession();
    dir_ = MakeScratchDir(prefix_);
  }
  void TearDown() override {
    ResetDefaultSession();
    RemoveScratchDir(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace testsupport
