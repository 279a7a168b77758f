// gw_sqlkit.cpp -- see gw_sqlkit.h.
#include "gw_sqlkit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace gwtest {

std::string Sql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
        << path;
    sqlite3_busy_timeout(db, 5000);   // the gateway may be writing
    sqlite3_stmt *st = nullptr;
    std::string out;
    // Only the first statement in sql is compiled, since the tail pointer is null.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        int rc;
        // rc outlives the loop so that a normal end (SQLITE_DONE) can be told from an error
        // between rows.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!out.empty()) out += "\n";
            const unsigned char *t = sqlite3_column_text(st, 0);
            out += t ? reinterpret_cast<const char *>(t) : "NULL";
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    // The statement must go before sqlite3_close, which refuses while one is open. After a failed
    // prepare st is null and this does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace gwtest
