#pragma once
// What the stores throw.

#include <stdexcept>

namespace ostrivo::store {

// Opening, migrating or using a database failed; what() describes why.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database cannot be reached right now: the request that needed it is answered
// "Database unavailable", and the store reconnects by itself.
class Unavailable : public StoreError {
public:
    using StoreError::StoreError;
};

}  // namespace ostrivo::store
