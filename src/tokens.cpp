// Login tokens: a right password earns one, kept in a small fixed table,
// carried by the browser in the net_tok cookie.
#include "tokens.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "request.h"
#include "text.h"
#include "util.h"

enum { TOK_SLOTS = 128, TOK_LEN = 33, COOKIE_WORK = 2048 };

// A login lasts while it is used, but never a whole day: a browser left
// logged in on a shared phone or a kiosk forgets it on its own.
static const int64_t TOK_IDLE_S = 1800;
static const int64_t TOK_LIFE_S = 43200;
static const char TOK_COOKIE_FMT[] = "net_tok=%s; Path=/network; HttpOnly; SameSite=Strict";
static const char TOK_CLEAR_COOKIE[] =
    "net_tok=; Path=/network; HttpOnly; SameSite=Strict; Max-Age=0";

struct TokSlot {
    char tok[TOK_LEN];          // empty: free or forgotten
    int64_t granted;
    int64_t used;
    int factory;                // 1: earned with the factory password, good only for choosing the unit's own
};

static TokSlot toks[TOK_SLOTS];
// Grants so far; 64 bits so the count never wraps in the unit's life.
static uint64_t ntok;
static pthread_mutex_t tok_mx = PTHREAD_MUTEX_INITIALIZER;

int tok_grant(char *cookie, size_t size, int factory)
{
    char tok[TOK_LEN];
    memset(tok, 0, sizeof tok);
    if (!hex_token(tok, sizeof tok)) {
        if (size >= 1)
            cookie[0] = '\0';
        return 0;
    }
    int64_t now = mono_s_skewed();
    pthread_mutex_lock(&tok_mx);
    TokSlot *s = &toks[ntok % TOK_SLOTS];
    str_cut(s->tok, TOK_LEN, tok);
    s->granted = now;
    s->used = now;
    s->factory = factory;
    ntok++;
    pthread_mutex_unlock(&tok_mx);
    snprintf(cookie, size, TOK_COOKIE_FMT, tok);
    return 1;
}

// Index of the live entry holding value, or -1; an entry found expired
// is forgotten. With forget set the entry found is forgotten too, else
// its last use becomes now and *factory (may be null) says how it was
// earned. Every entry is compared in full, so timing tells nothing of a
// token.
static int tok_find(const char *value, int forget, int *factory)
{
    int found = -1;
    int64_t now = mono_s_skewed();
    pthread_mutex_lock(&tok_mx);
    uint64_t valid = ntok < (uint64_t)TOK_SLOTS ? ntok : (uint64_t)TOK_SLOTS;
    for (uint64_t i = 0; i < valid; i++)
        if (str_eq_ct(value, toks[i].tok) && toks[i].tok[0])
            found = (int)i;
    if (found >= 0) {
        TokSlot *s = &toks[found];
        int stale = now - s->used > TOK_IDLE_S || now - s->granted > TOK_LIFE_S;
        if (!stale && factory)
            *factory = s->factory;
        if (stale || forget)
            memset(s, 0, sizeof *s);
        else
            s->used = now;
        if (stale)
            found = -1;
    }
    pthread_mutex_unlock(&tok_mx);
    return found;
}

// Calls tok_find for every net_tok piece of the first Cookie header;
// 1 when one of them was live.
static int tok_each(const Request *q, int forget, int *factory)
{
    const char *c = req_header(q, "Cookie");
    if (!c)
        return 0;
    char work[COOKIE_WORK];
    str_cut(work, sizeof work, c);
    char *save = nullptr;
    int hit = 0;
    for (char *piece = strtok_r(work, ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        while (*piece == ' ')
            piece++;
        char *eq = strchr(piece, '=');
        if (!eq)
            continue;
        *eq = '\0';
        if (strcmp(piece, "net_tok") != 0)
            continue;
        if (tok_find(eq + 1, forget, factory) >= 0) {
            hit = 1;
            if (!forget)
                break;
        }
    }
    return hit;
}

int tok_ok(const Request *q)
{
    return tok_each(q, 0, nullptr);
}

int tok_login(const Request *q, int *factory)
{
    *factory = 0;
    return tok_each(q, 0, factory);
}

int tok_forget(const Request *q)
{
    return tok_each(q, 1, nullptr);
}

void tok_forget_all(void)
{
    pthread_mutex_lock(&tok_mx);
    memset(toks, 0, sizeof toks);
    pthread_mutex_unlock(&tok_mx);
}

const char *tok_clear_cookie(void)
{
    return TOK_CLEAR_COOKIE;
}
