#include "db/database_worker.hpp"

namespace pw::db {

BlockingPool& database_worker() {
    // Never destroyed: a statement may still run while the process exits.
    static BlockingPool* pool = new BlockingPool(1);
    return *pool;
}

}  // namespace pw::db
