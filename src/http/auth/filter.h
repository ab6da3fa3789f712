#pragma once
// The authentication filter of the HTTP server.
//
// A request passes without a token when it is a call of another platform
// service ("Request-Type: service" from a peer inside `auth.serviceNetworks`)
// or when its path is public (a fixed list of platform paths, or a static
// file). Every other request needs a token signed with `auth.jwtKey`; the
// user record stored in Redis under the token's user id then decides: a super
// user passes, a sharing user passes GET requests, anyone else needs the
// permission that the path's resource and the method (or, for a few
// resources, the path's third segment) require. A user record of the wrong
// shape is a fault of the platform's data: the filter throws, and the
// recovery layer in front of it answers 400.
//
// The filter shares nothing between requests but the Redis client, and reads
// the user record afresh on every request.

#include <map>
#include <string>

#include "http/server/server.h"

namespace rowferry::http::auth {

using PermissionMap = std::map<std::string, std::string>;

// The permission a method needs on the resource `data`, keyed by resource,
// "+" and method.
PermissionMap generatePermissionMap(const std::string& data);
// The resources whose permissions differ from generatePermissionMap, keyed by
// resource, "+" and a method or a third path segment; empty for the others.
PermissionMap generateSpecialPermissionMap(const std::string& data);

// True when `path` (decoded) passes without a token: the fixed platform paths,
// their prefixes, the driver configuration path and static files.
bool IsPublicPath(const std::string& path);

// Reads `auth.jwtKey` and `auth.serviceNetworks` and returns the layer. Ends
// the process with a fatal line when the key is empty, the networks are not
// valid CIDR blocks, or Redis is not enabled.
http::server::MiddlewareFunc AuthFilter();

}  // namespace rowferry::http::auth
