#pragma once

#include "http/reply.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace ostrivo::api {

// 200 with the value as compact JSON; objects keep their keys in insertion order.
inline http::Reply json_answer(const boost::json::value& value) {
    return http::json(boost::json::serialize(value));
}

}  // namespace ostrivo::api
