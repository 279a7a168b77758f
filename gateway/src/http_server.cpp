// http_server.cpp -- the Router on libmicrohttpd (see http_server.h).
#include "http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qvgw {
namespace web {

using Clock = std::chrono::steady_clock;

namespace {

// One TCP connection, from accept to close.
struct Socket {
    // MHD_INVALID_SOCKET when the library could not tell it; Tick then clears the deadline without
    // shutting anything down.
    MHD_socket fd;
    Clock::time_point deadline;   // the reaper closes it then; zero: none
};

// One request on a connection.
struct Exchange {
    Request req;
    bool refused = false;         // answered before its body was read
    // Deferred: the answer waits here until the connection is resumed and
    // the access handler, called again, queues it on the library's thread.
    bool deferred = false;
    // Guarded by Impl::mu. FinishLocked stores the answer and then sets this, from a worker, the
    // ticker or Stop; OnRequest looks at both under the same lock.
    bool ready = false;
    Response answer;
};

// A live stream's place between calls of its reader.
struct StreamState {
    Server::Impl *server = nullptr;
    // Kept here because the reader callback is not handed its connection, and ReadStream needs it
    // to suspend.
    MHD_Connection *conn = nullptr;
    std::shared_ptr<Stream> stream;
    // Text from next() that the library has not taken yet; offset counts the part that has gone.
    // next() is called again once the two meet, so a slow client holds back its own stream instead
    // of piling up text here.
    std::string pending;
    size_t offset = 0;
    // Set when next() has returned false. What that last call appended is still sent before the
    // stream ends.
    bool ended = false;
};

// A deferred answer: its connection is suspended until it is ready.
struct Job {
    MHD_Connection *conn;
    // Borrowed from the library's request context. The pointer holds because a suspended request
    // does not complete, and OnCompleted, which deletes the Exchange, runs after the resume.
    Exchange *ex;
    Response res;
};

// The peer's address as text, or an empty string when the library has none or the family is
// neither IPv4 nor IPv6. On a dual-stack listener an IPv4 client arrives as a mapped IPv6 address,
// so its text starts with "::ffff:".
std::string Address(MHD_Connection *c)
{
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!ci || !ci->client_addr) return {};
    char buf[INET6_ADDRSTRLEN] = "";
    const sockaddr *sa = ci->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Shared by the headers and the query arguments: cls is the Fields list to append to. A query name
// without "=" comes with a null value and is stored as an empty one. MHD_YES keeps the iteration
// going; MHD_NO would end it early.
MHD_Result Collect(void *cls, MHD_ValueKind, const char *key, size_t keySize, const char *value, size_t valueSize)
{
    static_cast<Fields *>(cls)->emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : "");
    return MHD_YES;
}

// Finds the record that OnConnection hung on the connection. The result may be used only with mu
// held, since OnConnection deletes the record under that lock.
Socket *SocketOf(MHD_Connection *c)
{
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<Socket *>(ci->socket_context) : nullptr;
}

// Lowers the connection limit to what the process may open. With a limit of 1024 files, 768 are
// left for connections, so a wanted 1000 becomes 768. With 256 files half of them, 128, are left.
unsigned FitToOpenFiles(unsigned wanted)
{
    rlimit rl{};
    // When the limit is unknown or there is none, the configured number stands.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
    // Cameras, the broker, the spool and the log need descriptors too.
    rlim_t spare = rl.rlim_cur > 512 ? rl.rlim_cur - 256 : rl.rlim_cur / 2;
    // Never below 16, even if the file limit is tiny: 20 files would give 10, which is raised to
    // 16.
    return static_cast<unsigned>(std::max<rlim_t>(16, std::min<rlim_t>(wanted, spare)));
}

}  // namespace

struct Server::Impl {
    // Held by reference, so the Router must outlive the server; the event threads call its Handle
    // at the same time, without a lock.
    const Router &router;
    Limits limits;
    MHD_Daemon *daemon = nullptr;
    // The library reads them at start; kept for the daemon's life all the same.
    std::string certPem, keyPem;

    std::mutex mu;                              // everything below
    bool stopping = false;
    // Owned here: OnConnection creates each record at accept and deletes it at close, while Tick
    // walks the set for deadlines.
    std::set<Socket *> sockets;
    std::vector<MHD_Connection *> sleeping;     // streams with nothing to send
    std::deque<Job> queue;                      // deferred work not started
    // In no order of time; Tick looks through the whole list on each pass.
    std::vector<std::pair<Clock::time_point, Job>> held;   // answers waiting for not_before
    size_t running = 0;                         // deferred work being done
    std::condition_variable wake;               // workers: work queued, or stopping
    std::condition_variable tock;               // the ticker: stopping
    std::vector<std::thread> workers;
    std::thread ticker;

    Impl(const Router &r, Limits l) : router(r), limits(l) {}

    // ---- answers ----------------------------------------------------------

    static MHD_Response *Build(const Response &res)
    {
        // The library takes its own copy of the body, so res may go away as soon as this returns.
        // The const_cast only suits the C signature.
        MHD_Response *r = MHD_create_response_from_buffer(res.body.size(), const_cast<char *>(res.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (!r) return nullptr;
        // The library refuses names and values with line breaks; nothing from
        // a request is ever put in a header of ours, and such a header is
        // left out rather than sent broken.
        for (const auto &h : res.headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
        if (!res.content_type.empty())
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.content_type.c_str());
        return r;
    }

    static Response Plain(int status, const char *text)
    {
        Response res;
        res.status = status;
        res.set_content(text, "text/plain");
        return res;
    }

    // Hands an answer to the library, on the thread that is running the access handler for this
    // connection. A stream gets a reader callback, any other answer a copied buffer. Returning
    // MHD_NO makes the library close the connection.
    MHD_Result Queue(MHD_Connection *c, const Response &res)
    {
        MHD_Response *r = nullptr;
        if (res.stream) {
            // Belongs to the response once that exists: the library calls EndStream when the last
            // reference to the response goes, and EndStream deletes it.
            auto *st = new StreamState;
            st->server = this;
            st->conn = c;
            st->stream = res.stream;
            // The size is unknown because the stream ends when next() says so. The 4096 is the
            // block size, the most that ReadStream is asked for at a time.
            r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, st, &Impl::EndStream);
            if (!r) {
                // No response took over the state, so it is released here; this also runs
                // closed(), which the stream's owner is promised once.
                EndStream(st);
                return MHD_NO;
            }
            for (const auto &h : res.headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.content_type.c_str());
            // Replaces the daemon-wide idle limit for this connection: a quiet stream would
            // otherwise be cut after 10 seconds by default instead of 60.
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT,
                                      static_cast<unsigned>(limits.streamIdle.count()));
        } else {
            r = Build(res);
            if (!r) return MHD_NO;
        }
        MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
        // Drops only our own reference; a queued response is kept by the library until it has been
        // sent. If queueing failed this was the last one, and a stream's EndStream runs now.
        MHD_destroy_response(r);
        return ok;
    }

    // A suspended connection's answer is ready (with mu held): the library
    // calls the access handler again, which sends it.
    void FinishLocked(Job &job)
    {
        // Deferred work may fill in an ordinary answer but not start a live stream; one that does
        // is answered with a 500.
        if (job.res.stream) job.res = Plain(500, "internal error\n");
        // The answer must be in place before ready is set and the connection resumed, because the
        // library may call OnRequest on another thread at once. That call then waits for mu until
        // the caller lets go of it.
        job.ex->answer = std::move(job.res);
        job.ex->ready = true;
        MHD_resume_connection(job.conn);
    }

    // ---- requests ---------------------------------------------------------

    static MHD_Result OnRequest(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                const char *upload, size_t *uploadSize, void **reqCls)
    {
        Impl *s = static_cast<Impl *>(cls);
        Exchange *ex = static_cast<Exchange *>(*reqCls);
        // The library calls this several times for one request: first with the headers alone, then
        // for each piece of the body, then with a size of zero when all of it is in. The Exchange
        // in *reqCls carries the request across these calls.
        if (!ex) {
            ex = new Exchange;
            *reqCls = ex;
            ex->req.method = method;
            ex->req.path = url;
            ex->req.remote_addr = Address(c);
            MHD_get_connection_values_n(c, MHD_HEADER_KIND, &Collect, &ex->req.headers);
            MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &Collect, &ex->req.params);
            // Refused before a byte of it is read when its length says so.
            const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // With the default limit of 8 MiB and 64 KiB, a length of 8454144 passes and 8454145
            // is refused. A chunked body announces no length and passes here; it is counted as it
            // arrives.
            if (length && strtoull(length, nullptr, 10) > s->limits.maxBody) {
                ex->refused = true;
                s->SetDeadline(c, Clock::time_point());
                return s->Queue(c, Plain(413, "request body too large\n"));
            }
            // From here the reaper measures the body instead of the headers: 60 seconds by default
            // for the whole of it, however steadily it trickles in.
            s->SetDeadline(c, Clock::now() + s->limits.bodyTime);
            return MHD_YES;
        }
        if (*uploadSize) {
            if (!ex->refused && ex->req.body.size() + *uploadSize > s->limits.maxBody) {
                ex->refused = true;
                ex->req.body.clear();
                ex->req.body.shrink_to_fit();
                s->SetDeadline(c, Clock::time_point());
                *uploadSize = 0;
                return s->Queue(c, Plain(413, "request body too large\n"));
            }
            if (!ex->refused) ex->req.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (ex->refused) return MHD_YES;
        // The second visit of a deferred request, after FinishLocked resumed it. Without this
        // branch the router would run the handler again.
        if (ex->deferred) {
            std::lock_guard<std::mutex> lock(s->mu);
            if (ex->ready) return s->Queue(c, ex->answer);
            MHD_suspend_connection(c);   // not expected: only a ready answer resumes
            return MHD_YES;
        }
        // The request is complete, so the reaper must leave the connection alone while the answer
        // is made and sent.
        s->SetDeadline(c, Clock::time_point());

        Response res;
        // Runs on an event thread, which serves no other connection meanwhile; a handler with slow
        // work has to leave it in res.deferred.
        s->router.Handle(ex->req, res);
        if (!res.deferred) return s->Queue(c, res);
        {
            // Checking, suspending and queueing happen under one lock. A worker cannot take the
            // job before the connection is suspended, and once Stop has set stopping no new job
            // can slip in behind its final sweep.
            std::lock_guard<std::mutex> lock(s->mu);
            if (!s->stopping && s->queue.size() < s->limits.maxQueued) {
                ex->deferred = true;
                MHD_suspend_connection(c);
                s->queue.push_back(Job{c, ex, std::move(res)});
                s->wake.notify_one();
                return MHD_YES;
            }
        }
        // The queue is full or the server is stopping. The deferred work is dropped without having
        // run, and the client is told to try again in a second.
        Response busy = Plain(503, "busy, try again\n");
        busy.set_header("Retry-After", "1");
        return s->Queue(c, busy);
    }

    static void OnCompleted(void *cls, MHD_Connection *c, void **reqCls, MHD_RequestTerminationCode)
    {
        Impl *s = static_cast<Impl *>(cls);
        // Null when the access handler never ran for this request; delete accepts that.
        delete static_cast<Exchange *>(*reqCls);
        *reqCls = nullptr;
        // A kept-alive connection must send its next request in time too.
        s->SetDeadline(c, Clock::now() + s->limits.headerTime);
    }

    static void OnConnection(void *cls, MHD_Connection *c, void **socketCtx, MHD_ConnectionNotificationCode code)
    {
        Impl *s = static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> lock(s->mu);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            // The clock starts at accept, so a client that connects and sends nothing is closed as
            // well.
            auto *k = new Socket{ci ? ci->connect_fd : MHD_INVALID_SOCKET, Clock::now() + s->limits.headerTime};
            s->sockets.insert(k);
            *socketCtx = k;
        } else {
            // Called before the library closes the socket: under this lock
            // the reaper never touches a descriptor that was reused.
            auto *k = static_cast<Socket *>(*socketCtx);
            s->sockets.erase(k);
            delete k;
            *socketCtx = nullptr;
        }
    }

    void SetDeadline(MHD_Connection *c, Clock::time_point when)
    {
        // The lock guards both the record and its deadline against the reaper. Callers must not
        // hold mu already, as it is not recursive.
        std::lock_guard<std::mutex> lock(mu);
        if (Socket *k = SocketOf(c)) k->deadline = when;
    }

    // ---- live streams -----------------------------------------------------

    static ssize_t ReadStream(void *cls, uint64_t, char *buf, size_t max)
    {
        auto *st = static_cast<StreamState *>(cls);
        Impl *s = st->server;
        // All earlier text has gone out, so the buffer is emptied and the stream asked for more.
        // Otherwise the rest of the old text is sent first.
        if (st->offset == st->pending.size()) {
            st->pending.clear();
            st->offset = 0;
            if (st->ended) return MHD_CONTENT_READER_END_OF_STREAM;
            bool more = false;
            try {
                more = st->stream->next(&st->pending);
            } catch (const std::exception &) {
                // A stream that throws ends like one that is finished; text it appended before
                // throwing is still sent.
                more = false;
            }
            st->ended = !more;
            if (st->pending.empty()) {
                if (st->ended) return MHD_CONTENT_READER_END_OF_STREAM;
                // Suspending and listing are one step under mu, so Tick cannot pick the connection
                // up in between. The look at stopping belongs to it: a stream put to sleep after
                // Stop's last sweep would never be resumed.
                std::lock_guard<std::mutex> lock(s->mu);
                if (s->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
                MHD_suspend_connection(st->conn);
                s->sleeping.push_back(st->conn);
                // Zero means "nothing yet" and is fit here because the connection is suspended;
                // otherwise the library would ask again at once and spin. After Tick resumes it,
                // this function is called anew.
                return 0;
            }
        }
        // With 10000 bytes pending and room for 4096, three calls send 4096, 4096 and 1808 before
        // next() is asked again.
        size_t n = std::min(max, st->pending.size() - st->offset);
        memcpy(buf, st->pending.data() + st->offset, n);
        st->offset += n;
        return static_cast<ssize_t>(n);
    }

    static void EndStream(void *cls)
    {
        auto *st = static_cast<StreamState *>(cls);
        try {
            // Exceptions are swallowed because the caller is a C library, through which none may
            // pass.
            if (st->stream->closed) st->stream->closed();
        } catch (const std::exception &) {
        }
        delete st;
    }

    // ---- threads ----------------------------------------------------------

    void Work()
    {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Jobs still queued are left alone; Stop answers them with a 503 after the workers
            // have been joined.
            if (stopping) return;
            Job job = std::move(queue.front());
            queue.pop_front();
            running++;
            // The slow work runs without the lock. With it held, other requests would stall at
            // their first SetDeadline.
            lock.unlock();
            // Moved out first, as the work writes into the very Response that held it and could
            // otherwise destroy the function while it runs.
            auto work = std::move(job.res.deferred);
            job.res.deferred = nullptr;
            try {
                work(job.res);
            } catch (const std::exception &) {
                job.res = Plain(500, "internal error\n");
            }
            lock.lock();
            running--;
            if (job.res.not_before > Clock::now() && !stopping)
                held.emplace_back(job.res.not_before, std::move(job));
            else
                FinishLocked(job);
        }
    }

    void Tick()
    {
        std::unique_lock<std::mutex> lock(mu);
        while (!stopping) {
            // May wake early, by Stop's notice or for no reason. That does no harm, because
            // everything below compares times; a held answer goes out up to about one tick late.
            tock.wait_for(lock, limits.tick);
            Clock::time_point now = Clock::now();
            std::vector<MHD_Connection *> streams;
            // Takes all sleeping streams at once. Each is polled again through ReadStream and puts
            // itself back on the list if it still has nothing.
            streams.swap(sleeping);
            for (auto it = held.begin(); it != held.end();) {
                if (it->first <= now && !stopping) {
                    FinishLocked(it->second);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            // Headers or a body not in by their deadline: the library sees the
            // end of the stream and closes the connection on its own thread.
            for (Socket *k : sockets)
                if (k->deadline != Clock::time_point() && k->deadline <= now) {
                    // Cleared so that the socket is shut down once and not again on each tick
                    // until the library closes it.
                    k->deadline = Clock::time_point();
                    if (k->fd != MHD_INVALID_SOCKET) shutdown(k->fd, SHUT_RDWR);
                }
            lock.unlock();
            // Outside the lock, so that the event threads, which need mu to put a stream back to
            // sleep, are not held up by a long list.
            for (MHD_Connection *c : streams) MHD_resume_connection(c);
            lock.lock();
        }
    }
};

Server::Server(const Router &router, Limits limits) : impl_(new Impl(router, limits)) {}

Server::~Server()
{
    // The daemon and the threads use impl_, so they have to be gone before the key is wiped and
    // the members are destroyed.
    Stop();
    if (!impl_->keyPem.empty()) explicit_bzero(&impl_->keyPem[0], impl_->keyPem.size());
}

void Server::SetTls(const std::string &certPem, const std::string &keyPem)
{
    impl_->certPem = certPem;
    impl_->keyPem = keyPem;
}

int Server::Start(const std::string &host, int port, std::string *why)
{
    Impl &s = *impl_;
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    // Takes the brackets off an IPv6 host as written in URLs: "[::1]" becomes "::1", which
    // getaddrinfo understands.
    std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                   : host;
    // An empty host becomes a null name, which with AI_PASSIVE means every local address. Of
    // several results only the first is used.
    int rc = getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &ai);
    if (rc != 0 || !ai) {
        if (why) *why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    sockaddr_storage addr{};
    memcpy(&addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof addr));
    bool v6 = ai->ai_family == AF_INET6;
    freeaddrinfo(ai);

    unsigned flags = MHD_USE_EPOLL | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    // "::" takes IPv4 clients as well, as the system's sockets do.
    if (v6) flags |= MHD_USE_DUAL_STACK;
    // The certificate alone decides between TLS and plain HTTP.
    bool tls = !s.certPem.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        if (why) *why = "this libmicrohttpd was built without TLS";
        return -1;
    }
    if (tls) flags |= MHD_USE_TLS;
    // Without TLS the library ignores the certificate options; an empty
    // list ends the options just the same.
    MHD_OptionItem tlsOptions[] = {
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char *>(s.certPem.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(s.keyPem.c_str())},
        // TLS 1.2 and 1.3 only: every client of this decade speaks one.
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The address given as an option already holds the port, so the port argument does not count.
    // The Impl goes along as cls to each callback, which is why those are static functions.
    s.daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, &Impl::OnRequest, &s,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1u, s.limits.threads)),
        MHD_OPTION_CONNECTION_LIMIT, FitToOpenFiles(s.limits.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.limits.perAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.limits.idle.count()),
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &s,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s,
        MHD_OPTION_ARRAY, tlsOptions,
        MHD_OPTION_END);
    if (!s.daemon) {
        if (why) *why = "cannot listen on " + host + ":" + std::to_string(port) + (tls ? " with TLS" : "");
        return -1;
    }
    // For port 0 the system has picked a port, and the library is asked which one it is.
    const MHD_DaemonInfo *di = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    int bound = di ? di->port : port;
    s.stopping = false;
    // The daemon is already serving by now. A job queued before its worker starts is not lost,
    // since Work looks at the queue before it waits.
    for (unsigned i = 0; i < std::max(1u, s.limits.workers); i++)
        s.workers.emplace_back([&s] {
            pthread_setname_np(pthread_self(), "qvparkd-httpwork");
            s.Work();
        });
    s.ticker = std::thread([&s] { s.Tick(); });
    return bound;
}

void Server::Stop()
{
    Impl &s = *impl_;
    // Never started or already stopped: nothing to do. The destructor relies on this after an
    // explicit Stop.
    if (!s.daemon) return;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // From here OnRequest queues no more work and ReadStream puts no more streams to sleep, so
        // the lists can only shrink.
        s.stopping = true;
    }
    s.wake.notify_all();
    s.tock.notify_all();
    // Waits for work that is being done to end. After both joins nothing but this function touches
    // the queue and the held answers, so the sweep below misses none.
    for (std::thread &t : s.workers) t.join();
    s.workers.clear();
    if (s.ticker.joinable()) s.ticker.join();
    // The library must not be stopped with a connection suspended.
    std::vector<MHD_Connection *> streams;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        streams.swap(s.sleeping);
        for (Job &j : s.queue) {
            j.res = Impl::Plain(503, "the gateway is stopping\n");
            s.FinishLocked(j);
        }
        s.queue.clear();
        // Not the answer early: that would cut the slow-down short.
        for (auto &h : s.held) {
            h.second.res = Impl::Plain(503, "the gateway is stopping\n");
            s.FinishLocked(h.second);
        }
        s.held.clear();
    }
    for (MHD_Connection *c : streams) MHD_resume_connection(c);
    // Called without mu: while closing connections the library still runs OnCompleted,
    // OnConnection and EndStream, and the first two take that lock.
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
}

}  // namespace web
}  // namespace qvgw
