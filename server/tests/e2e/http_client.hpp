#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrivo::e2e {

struct HttpResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.contains(name); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {});

// Sends `bytes` as they are and returns everything the server writes until it closes
// the connection or stays quiet for `quiet`.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

}  // namespace ostrivo::e2e
