# Varnish in front of a Vellmora update server (nginx with
# conf/nginx-vellmora.conf, or any static server): it sets the cache
# lifetimes itself, so it also works with an origin that sends no
# Cache-Control, and passes them on to players and to caches further out.
#
#   by-hash objects and their block indexes   1 year, immutable
#   the certificate and the statement          60 s
#   everything else under the root path        60 s, then fetched again (the
#   list and the files under their names, for launchers that predate by-hash)
#
# Edit the backend (the origin's address) and, if the launcher's
# VELLMORA_ROOT_PATH is not /vellmora, the paths below. Start it with e.g.
#   varnishd -a :80 -f /etc/varnish/varnish-vellmora.vcl -s malloc,1G
vcl 4.1;

backend origin {
    .host = "127.0.0.1";   # EDIT: the origin server
    .port = "8080";        # EDIT
}

sub vcl_recv {
    if (req.url ~ "^/vellmora/") {
        # The tree is static: a query string or a cookie changes nothing the
        # origin sends, so neither may split the cache or bypass it.
        set req.url = regsub(req.url, "\?.*$", "");
        unset req.http.Cookie;
        # The publisher's state, history and temporary files are not for players.
        if (req.url ~ "\.(publish-state|publish-history|publish-tmp)$") {
            return (synth(404));
        }
        # A by-hash path is the object's SHA-256, 64 lowercase hex digits.
        if (req.url ~ "^/vellmora/by-hash/" &&
            req.url !~ "^/vellmora/by-hash/[0-9a-f]{64}(\.vellmora-blocks)?$") {
            return (synth(404));
        }
    }
}

sub vcl_backend_response {
    if (bereq.url ~ "^/vellmora/by-hash/") {
        if (beresp.status == 200) {
            # An object's path never holds other bytes.
            set beresp.ttl = 365d;
            set beresp.grace = 1h;
            set beresp.http.Cache-Control = "public, max-age=31536000, immutable";
        } else {
            # Not there (yet): the next publish may add it, so its absence is
            # never kept, and requests for it are not queued behind each other.
            set beresp.ttl = 1s;
            set beresp.uncacheable = true;
            set beresp.http.Cache-Control = "no-store";
        }
        return (deliver);
    }
    if (bereq.url ~ "^/vellmora/") {
        # No grace: an expired copy is never served, so what a player sees is
        # at most 60 s older than the origin. No keep either: an expired copy
        # is fetched whole, never revalidated, because a static server's
        # validators count whole seconds (nginx's ETag is time-size) and a
        # document replaced within the same second at the same size (a
        # statement, a list of the same records) would be answered 304.
        set beresp.ttl = 60s;
        set beresp.grace = 0s;
        set beresp.keep = 0s;
        if (bereq.url ~ "\.(cert|statement)$") {
            set beresp.http.Cache-Control = "public, max-age=60";
        } else {
            set beresp.http.Cache-Control = "public, max-age=60, must-revalidate";
        }
        if (beresp.status != 200) {
            # An error or a missing file is not kept past a few seconds.
            set beresp.ttl = 5s;
            unset beresp.http.Cache-Control;
        }
        return (deliver);
    }
}
