// The exit statuses of iscsiadm that the node work reads as answers, from open-iscsi's table of
// return codes (include/iscsi_err.h; unchanged since 2.0.873).
#pragma once

namespace kxiscsi {
namespace detail {

constexpr int kIscsiadmDatabase = 6;        // ISCSI_ERR_IDBM: the node database (also: no such discovery record)
constexpr int kIscsiadmAccessDenied = 13;   // ISCSI_ERR_ACCESS: not root
constexpr int kIscsiadmSessionExists = 15;  // ISCSI_ERR_SESS_EXISTS
constexpr int kIscsiadmFatalLogin = 19;     // ISCSI_ERR_FATAL_LOGIN: a logon not to be tried again
constexpr int kIscsiadmNoObjects = 21;      // ISCSI_ERR_NO_OBJS_FOUND: no such record, session or target
constexpr int kIscsiadmAuthFailed = 24;     // ISCSI_ERR_LOGIN_AUTH_FAILED

}  // namespace detail
}  // namespace kxiscsi
