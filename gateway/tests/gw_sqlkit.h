// gw_sqlkit.h -- the tests' own look into a gateway's SQLite file (GoogleTest
// tests only: a failed query is a test failure).
#ifndef QVGW_TESTS_GW_SQLKIT_H
#define QVGW_TESTS_GW_SQLKIT_H

#include <string>

namespace gwtest {

// Runs sql on the file at path (created when missing) on a connection of
// its own; the first column of each row, rows joined by "\n", NULL as
// "NULL".
std::string Sql(const std::string &path, const std::string &sql);

}  // namespace gwtest

#endif
