/*
 * Pins the JSON object of an AppError and the conventions by which cancellations and production
 * refusals are recognised. JSON is compared as dumped text, which works because nlohmann::json
 * keeps object keys sorted by default, so the expected strings are alphabetical whatever order the
 * fields were set in. The convention tests run the builder functions against the predicates that
 * must recognise their results.
 */
#include "errors/app_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

TEST(AppErrorJson, PlainErrorHasKindMessageAndNullDetailOnly) {
  auto json = app_error_to_json(AppError::query("boom"));
  EXPECT_EQ(json.dump(), R"({"detail":null,"kind":"queryError","message":"boom"})");
}

// A db that is set but has no fields must still be written as {}, which keeps it distinct from an
// error without a db key.
TEST(AppErrorJson, EmptyDbDetailIsEmptyObject) {
  AppError error = AppError::query("x");
  error.db = DbErrorDetail{};
  EXPECT_EQ(app_error_to_json(error)["db"].dump(), "{}");
}

TEST(AppErrorJson, DbDetailWritesOnlySetFields) {
  DbErrorDetail only_position;
  only_position.position = 17;
  EXPECT_EQ(db_error_to_json(only_position).dump(), R"({"position":17})");

  DbErrorDetail server;
  // state and error_class are bytes in the struct but must print as the numbers 1 and 16, not as
  // characters.
  server.number = -2;
  server.error_class = 16;
  server.state = 1;
  server.code = "42P01";
  EXPECT_EQ(db_error_to_json(server).dump(), R"({"class":16,"code":"42P01","number":-2,"state":1})");
}

TEST(AppErrorJson, KindNames) {
  const std::pair<ErrorKind, const char*> cases[] = {
      {ErrorKind::connectionFailed, "connectionFailed"},
      {ErrorKind::tunnelFailed, "tunnelFailed"},
      {ErrorKind::queryError, "queryError"},
      {ErrorKind::conflictOnCommit, "conflictOnCommit"},
      {ErrorKind::timeout, "timeout"},
      {ErrorKind::internal, "internal"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(error_kind_name(kind), name);
}

TEST(AppErrorConventions, CancellationIsTheExactPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"Cancelled.", true}, {"Cancelled. The server didn't stop the query.", true},
      {"Cancelled", false}, {"cancelled.", false},
      {"Cancel", false},    {"", false},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(is_cancellation(message), expected) << message;
  EXPECT_EQ(cancelled_error().message, "Cancelled.");
  EXPECT_EQ(cancelled_error("note").message, "Cancelled. note");
  // ErrorKind has no cancelled value, so the message prefix is what tells a cancellation from
  // another query error.
  EXPECT_EQ(cancelled_error().kind, ErrorKind::queryError);
}

TEST(AppErrorConventions, ProductionConfirmation) {
  AppError error = production_confirmation_error("Orders DB");
  EXPECT_EQ(error.message, "\u201cOrders DB\u201d is a production connection: confirm this change first.");
  EXPECT_EQ(error.detail, "confirm-production");
  EXPECT_TRUE(needs_production_confirmation(error));
  EXPECT_FALSE(needs_production_confirmation(AppError::query("x")));
}

// The expected text is the system's own wording, so this test depends on the platform's message
// for the code.
TEST(AppErrorIo, TakesTheSystemText) {
  AppError error = app_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(error.kind, ErrorKind::internal);
  EXPECT_EQ(error.message, "No such file or directory");
  EXPECT_FALSE(error.detail);
}

}  // namespace
}  // namespace pelmar
