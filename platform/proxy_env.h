#pragma once
// Proxy choice from the environment, made the way Go's ProxyFromEnvironment makes it.
// Reads the environment on every call; safe from any thread while nobody calls setenv.

#include <string>

// The proxy URL for a request to `url`, or "" for a direct connection. HTTPS_PROXY then
// https_proxy for https, HTTP_PROXY then http_proxy otherwise (empty values skipped);
// NO_PROXY/no_proxy exceptions; never a proxy for localhost or a loopback address.
std::string proxyFromEnvironment(const std::string& url);
