/*
 * The pool of idle connections (see the header). Connections move in and out
 * by swapping qerl_tcp_socket contents, so an open socket and its TLS state
 * change owner without being closed or copied.
 */
#include "transfer/connection_pool.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace {

void free_entry(connection_pool_entry *e) {
    e->connection.close();
    e->key[0] = '\0';
}

/* Closes the entries idle for the limit or longer. */
void expire(connection_pool *pool) {
    uint32_t now = platform_tick_count();
    for (connection_pool_entry &e : pool->idle)
        if (e.key[0] != '\0' && now - e.idle_since_ms >= uint32_t(pool->idle_limit_ms))
            free_entry(&e);
}

/* 1 when an idle connection still looks usable: open, and nothing arrived
 * on it unasked (a close, or bytes no request asked for). */
int still_usable(qerl_tcp_socket *c) {
    if (c->get_state() != qerl_tcp_socket::connected)
        return 0;
    char probe;
    return c->nonblocking_read(&probe, 1) == 0;
}

int32_t take(void *user, const char *key, qerl_tcp_socket *into) {
    connection_pool *pool = static_cast<connection_pool *>(user);
    expire(pool);
    for (connection_pool_entry &e : pool->idle) {
        if (e.key[0] == '\0' || strcmp(e.key, key) != 0)
            continue;
        into->close();
        into->swap_with(&e.connection);
        e.key[0] = '\0';
        e.connection.close();
        if (still_usable(into)) {
            pool->taken++;
            return 1;
        }
        into->close();
    }
    return 0;
}

/* Puts the open connection *from among the idle ones under key; 1 when
 * kept, 0 when left with the caller. */
int keep(connection_pool *pool, const char *key, qerl_tcp_socket *from) {
    expire(pool);
    if (from->state != qerl_tcp_socket::connected || strlen(key) >= QERL_CONNECTION_KEY_SIZE)
        return 0;
    connection_pool_entry *slot = nullptr;
    for (connection_pool_entry &e : pool->idle) {
        if (e.key[0] == '\0') {
            slot = &e;
            break;
        }
        if (slot == nullptr || int32_t(e.idle_since_ms - slot->idle_since_ms) < 0)
            slot = &e; /* idle longest so far */
    }
    free_entry(slot);
    slot->connection.swap_with(from);
    strcpy(slot->key, key);
    slot->idle_since_ms = platform_tick_count();
    return 1;
}

void give(void *user, const char *key, qerl_tcp_socket *from) {
    connection_pool *pool = static_cast<connection_pool *>(user);
    pool->given += keep(pool, key, from);
}

} // namespace

connection_pool::connection_pool()
    : idle_limit_ms(CONNECTION_POOL_IDLE_MS), stall_budget_ms(CONNECTION_POOL_STALL_BUDGET_MS),
      taken(0), given(0), handed_in(0), lender{take, give, this}, lookup() {
    for (connection_pool_entry &e : idle) {
        e.key[0] = '\0';
        e.idle_since_ms = 0;
    }
}

connection_pool::~connection_pool() {
    connection_pool_close_all(this);
}

void connection_pool_attach(connection_pool *pool, qerl_http_downloader *d) {
    if (pool == nullptr)
        return;
    d->lender = &pool->lender;
    d->stall_budget_ms = &pool->stall_budget_ms;
}

qerl_server_route connection_pool_route(connection_pool *pool, int32_t use_tls) {
    return {use_tls, &pool->lender, &pool->stall_budget_ms, nullptr, nullptr, &pool->lookup, nullptr};
}

int32_t connection_pool_key(char *key, int32_t size, int32_t use_tls, const char *host,
                            int32_t port) {
    int n = snprintf(key, size_t(size), "%s://%s:%d", use_tls ? "https" : "http", host, int(port));
    return n >= 0 && n < size;
}

void connection_pool_hand_in(connection_pool *pool, const char *key, qerl_tcp_socket *from) {
    pool->handed_in += keep(pool, key, from);
}

int32_t connection_pool_holds(connection_pool *pool, const char *key) {
    expire(pool);
    for (const connection_pool_entry &e : pool->idle)
        if (e.key[0] != '\0' && strcmp(e.key, key) == 0)
            return 1;
    return 0;
}

int32_t connection_pool_idle_count(connection_pool *pool) {
    expire(pool);
    int32_t n = 0;
    for (const connection_pool_entry &e : pool->idle)
        n += e.key[0] != '\0';
    return n;
}

void connection_pool_close_all(connection_pool *pool) {
    for (connection_pool_entry &e : pool->idle)
        free_entry(&e);
}
