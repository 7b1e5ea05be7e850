// The HTTP client over the system's NSURLSession: the backend on macOS. The system brings the TLS
// stack, its trust store (roots installed by a profile included) and the proxy settings and PAC
// file of the network in use; the rules of a request (redirects, limits, the body's handling,
// the texts of failures) are the shared ones of http_rules.hpp.
//
// Each call has a session of its own, ephemeral and keeping nothing (no cookies, cache or stored
// credentials), whose delegate runs on a private serial queue. The caller's thread waits for the
// task, watching the time limits itself, so that a limit holds whatever the system's own timers
// count.
#include "support/http.hpp"

#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/fd.hpp"
#include "support/http_rules.hpp"

namespace tarnik {
namespace {

using Clock = std::chrono::steady_clock;
namespace rules = http_rules;

// What one exchange shares between the caller's thread, which waits, and the delegate's queue,
// which receives. The fields above `mutex` are touched on the delegate's queue only; the ones
// below it by both threads, under it.
struct Exchange {
    Exchange(const HttpRequest& req, Clock::time_point start)
        : request(req), receiver(req), stall(req.stall_timeout, start) {}

    const HttpRequest& request;
    rules::BodyReceiver receiver;
    int redirects = 0;
    long status = 0;
    // A response has begun (a redirect's included): a failure from here on is of the body.
    bool answered = false;
    // Why the delegate ended the exchange: the request fails with this text (empty: as a failure
    // of the moment it came at).
    std::optional<Failure> failure;
    // The caller has stopped waiting: nothing of the request's (its callbacks, its fields) may
    // be touched any more.
    bool closed = false;

    std::mutex mutex;
    std::condition_variable changed;
    rules::StallWatch stall;
    std::optional<Result<HttpResponse>> outcome;

    void moved() {
        const std::lock_guard lock(mutex);
        stall.moved(Clock::now());
    }
    void finish(Result<HttpResponse> result) {
        const std::lock_guard lock(mutex);
        if (!outcome) outcome = std::move(result);
        changed.notify_all();
    }
    // The text of a failure that came now, before the task reported its own.
    Failure failure_text() const {
        if (failure && !failure->text.empty()) return *failure;
        return answered ? rules::decode_error(request.url) : rules::send_error(request.url);
    }
};

NSString* ns_string(const std::string& text) {
    return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

NSTimeInterval seconds(std::chrono::milliseconds span) {
    return std::max(0.001, std::chrono::duration<double>(span).count());
}

// Scheme, host and port, as a redirect compares them.
NSString* origin_of(NSURL* url) {
    NSString* scheme = url.scheme.lowercaseString;
    NSNumber* port = url.port;
    if (port == nil) port = [scheme isEqualToString:@"https"] ? @443 : @80;
    return [NSString stringWithFormat:@"%@://%@:%@", scheme, url.host.lowercaseString, port];
}

// The whole file, read through a close-on-exec descriptor; none when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Whether the server's trust holds with the certificates of `ca_file` as its only roots. A file
// that cannot be read, or names no certificate, trusts nothing.
bool trusted_by_file(SecTrustRef trust, const std::string& ca_file) {
    const auto pem = read_file(ca_file);
    if (!pem) return false;
    const auto certificates = rules::pem_certificates(*pem);
    if (!certificates || certificates->empty()) return false;
    NSMutableArray* anchors = [NSMutableArray array];
    for (const auto& der : *certificates) {
        NSData* data = [NSData dataWithBytes:der.data() length:der.size()];
        SecCertificateRef certificate = SecCertificateCreateWithData(kCFAllocatorDefault, (__bridge CFDataRef)data);
        if (certificate == nullptr) return false;
        [anchors addObject:(__bridge_transfer id)certificate];
    }
    if (SecTrustSetAnchorCertificates(trust, (__bridge CFArrayRef)anchors) != errSecSuccess) return false;
    if (SecTrustSetAnchorCertificatesOnly(trust, true) != errSecSuccess) return false;
    CFErrorRef error = nullptr;
    const bool trusted = SecTrustEvaluateWithError(trust, &error);
    if (error != nullptr) CFRelease(error);
    return trusted;
}

}  // namespace
}  // namespace tarnik

// Every method runs on the session's serial delegate queue. None lets a C++ exception out: the
// only ones possible are of memory, and they end the exchange.
@interface TarnikHttpSessionDelegate : NSObject <NSURLSessionDataDelegate>
- (instancetype)initWithExchange:(std::shared_ptr<tarnik::Exchange>)exchange;
// The caller has stopped waiting: ends the exchange (unless it has ended) with the text of a
// failure that came now.
- (void)close;
@end

@implementation TarnikHttpSessionDelegate {
    std::shared_ptr<tarnik::Exchange> _exchange;
}

- (instancetype)initWithExchange:(std::shared_ptr<tarnik::Exchange>)exchange {
    if ((self = [super init])) _exchange = std::move(exchange);
    return self;
}

- (void)close {
    auto& ex = *_exchange;
    if (ex.closed) return;
    ex.closed = true;
    try {
        ex.finish(tarnik::fail(ex.failure_text()));
    } catch (...) {
        ex.finish(tarnik::fail(std::string()));
    }
}

// Ends the exchange from the delegate: the request fails with `failure` (an empty text: as a failure of
// the moment it came at).
- (void)end:(NSURLSessionTask*)task because:(tarnik::Failure)failure {
    if (!_exchange->failure) _exchange->failure = std::move(failure);
    [task cancel];
}

// The server's certificate: the caller's roots when it names a file, else the system's.
- (void)URLSession:(NSURLSession*)session
    didReceiveChallenge:(NSURLAuthenticationChallenge*)challenge
      completionHandler:(void (^)(NSURLSessionAuthChallengeDisposition, NSURLCredential*))completionHandler {
    auto& ex = *_exchange;
    if (ex.closed) {
        completionHandler(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nil);
        return;
    }
    NSURLProtectionSpace* space = challenge.protectionSpace;
    if (![space.authenticationMethod isEqualToString:NSURLAuthenticationMethodServerTrust] ||
        ex.request.ca_file.empty()) {
        completionHandler(NSURLSessionAuthChallengePerformDefaultHandling, nil);
        return;
    }
    SecTrustRef trust = space.serverTrust;
    bool trusted = false;
    try {
        trusted = trust != nullptr && tarnik::trusted_by_file(trust, ex.request.ca_file);
    } catch (...) {}
    if (trusted)
        completionHandler(NSURLSessionAuthChallengeUseCredential, [NSURLCredential credentialForTrust:trust]);
    else
        completionHandler(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nil);
}

- (void)URLSession:(NSURLSession*)session
                          task:(NSURLSessionTask*)task
    willPerformHTTPRedirection:(NSHTTPURLResponse*)response
                    newRequest:(NSURLRequest*)request
             completionHandler:(void (^)(NSURLRequest*))completionHandler {
    auto& ex = *_exchange;
    if (ex.closed || ex.failure) {
        [task cancel];
        completionHandler(nil);
        return;
    }
    NSURLRequest* next = nil;
    try {
        ex.moved();
        ex.answered = true;
        NSString* target = request.URL.absoluteString;
        if (target != nil && tarnik::http_rules::may_follow_redirect(ex.request.url, target.UTF8String, ex.redirects)) {
            ++ex.redirects;
            // The request's credentials are for the server it was made to, not for wherever that
            // sends it on.
            NSURL* original = task.originalRequest.URL;
            if (original != nil && ![tarnik::origin_of(original) isEqualToString:tarnik::origin_of(request.URL)]) {
                NSMutableURLRequest* stripped = [request mutableCopy];
                [stripped setValue:nil forHTTPHeaderField:@"Authorization"];
                [stripped setValue:nil forHTTPHeaderField:@"Cookie"];
                next = stripped;
            } else {
                next = request;
            }
        } else {
            [self end:task because:tarnik::http_rules::redirect_error(ex.request.url)];
        }
    } catch (...) {
        [self end:task because:std::string()];
    }
    completionHandler(next);
}

- (void)URLSession:(NSURLSession*)session
              dataTask:(NSURLSessionDataTask*)dataTask
    didReceiveResponse:(NSURLResponse*)response
     completionHandler:(void (^)(NSURLSessionResponseDisposition))completionHandler {
    auto& ex = *_exchange;
    if (ex.closed || ex.failure) {
        completionHandler(NSURLSessionResponseCancel);
        return;
    }
    bool taken = false;
    try {
        ex.moved();
        ex.answered = true;
        // Redirects end in the delegate's redirect method and interim answers are the system's
        // own: the response here is the final one.
        tarnik::HttpHead head;
        if ([response isKindOfClass:[NSHTTPURLResponse class]]) {
            NSHTTPURLResponse* http = (NSHTTPURLResponse*)response;
            head.status = http.statusCode;
            NSDictionary* fields = http.allHeaderFields;
            // The system keeps the fields in a dictionary: sorted by name, their order is at
            // least the same each time.
            for (id name in [fields.allKeys sortedArrayUsingSelector:@selector(caseInsensitiveCompare:)]) {
                id value = fields[name];
                if (![name isKindOfClass:[NSString class]] || ![value isKindOfClass:[NSString class]]) continue;
                const char* n = ((NSString*)name).UTF8String;
                const char* v = ((NSString*)value).UTF8String;
                if (n != nullptr && v != nullptr) head.headers.emplace_back(n, v);
            }
        }
        ex.status = head.status;
        const long long length = response.expectedContentLength;  // NSURLResponseUnknownLength (-1): none
        std::optional<std::uint64_t> announced;
        if (length >= 0) announced = static_cast<std::uint64_t>(length);
        if (auto judged = ex.receiver.head(std::move(head)); !judged)
            ex.failure = std::move(judged.error());
        else if (auto started = ex.receiver.start(announced); !started)
            ex.failure = std::move(started.error());
        else
            taken = true;
    } catch (...) {
        if (!ex.failure) ex.failure.emplace();
    }
    completionHandler(taken ? NSURLSessionResponseAllow : NSURLSessionResponseCancel);
}

- (void)URLSession:(NSURLSession*)session dataTask:(NSURLSessionDataTask*)dataTask didReceiveData:(NSData*)data {
    auto& ex = *_exchange;
    if (ex.closed || ex.failure) return;
    try {
        ex.moved();
        // The data may be several separate buffers: each is a piece of its own.
        [data enumerateByteRangesUsingBlock:^(const void* bytes, NSRange range, BOOL* stop) {
          if (auto taken = ex.receiver.take(std::string_view(static_cast<const char*>(bytes), range.length)); !taken) {
              [self end:dataTask because:std::move(taken.error())];
              *stop = YES;
          }
        }];
    } catch (...) {
        [self end:dataTask because:std::string()];
    }
}

- (void)URLSession:(NSURLSession*)session
                        task:(NSURLSessionTask*)task
             didSendBodyData:(int64_t)bytesSent
              totalBytesSent:(int64_t)totalBytesSent
    totalBytesExpectedToSend:(int64_t)totalBytesExpectedToSend {
    if (_exchange->closed) return;
    try {
        _exchange->moved();
    } catch (...) {}
}

- (void)URLSession:(NSURLSession*)session task:(NSURLSessionTask*)task didCompleteWithError:(NSError*)error {
    auto& ex = *_exchange;
    if (ex.closed) return;
    ex.closed = true;
    try {
        const std::string& url = ex.request.url;
        if (ex.failure) {
            ex.finish(tarnik::fail(ex.failure_text()));
        } else if (error == nil) {
            // Every HTTP answer comes through the response method first; this is only a guard.
            if (!ex.receiver.has_head())
                if (auto judged = ex.receiver.head(tarnik::HttpHead{ex.status, {}}); !judged) {
                    ex.finish(tarnik::fail(std::move(judged.error())));
                    return;
                }
            tarnik::HttpHead head = ex.receiver.take_head();
            tarnik::HttpResponse response;
            response.status = head.status;
            response.body = ex.receiver.take_body();
            response.headers = std::move(head.headers);
            ex.finish(std::move(response));
        } else if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorHTTPTooManyRedirects) {
            ex.finish(tarnik::fail(tarnik::http_rules::redirect_error(url)));
        } else if ([error.domain isEqualToString:NSURLErrorDomain] && !ex.answered &&
                   (error.code == NSURLErrorBadURL || error.code == NSURLErrorUnsupportedURL)) {
            ex.finish(tarnik::fail(tarnik::http_rules::builder_error(url)));
        } else {
            // The system's own code, for the log: the text leaves it out.
            ex.finish(tarnik::fail(
                ex.failure_text().with_cause(std::string(error.domain.UTF8String ? error.domain.UTF8String : "?") +
                                             " " + std::to_string(error.code))));
        }
    } catch (...) {
        ex.finish(tarnik::fail(std::string()));
    }
}

@end

namespace tarnik {

namespace {

// No time limit of the request's own: the longest the system's timers are set to.
constexpr std::chrono::milliseconds kUnlimited = std::chrono::hours(24 * 7);

Result<HttpResponse> send(const HttpRequest& req) {
    const auto start = Clock::now();
    if (!http_rules::has_usable_scheme(req.url) || http_rules::has_blank_or_control(req.url))
        return fail(http_rules::builder_error(req.url));
    NSString* url_text = ns_string(req.url);
    NSURL* url = url_text != nil ? [NSURL URLWithString:url_text] : nil;
    if (url == nil || url.host.length == 0) return fail(http_rules::builder_error(req.url));

    // The system's idle timer ("waiting for additional data") is the stall limit; the caller's
    // own watch below holds it too, sending and connecting included.
    const std::chrono::milliseconds total = req.total_timeout.value_or(kUnlimited);
    const std::chrono::milliseconds idle = req.stall_timeout.value_or(total);

    NSURLSessionConfiguration* config = [NSURLSessionConfiguration ephemeralSessionConfiguration];
    config.HTTPCookieStorage = nil;
    config.HTTPCookieAcceptPolicy = NSHTTPCookieAcceptPolicyNever;
    config.HTTPShouldSetCookies = NO;
    config.URLCache = nil;
    config.requestCachePolicy = NSURLRequestReloadIgnoringLocalCacheData;
    config.URLCredentialStorage = nil;
    config.timeoutIntervalForRequest = seconds(idle);
    config.timeoutIntervalForResource = seconds(total);

    NSMutableURLRequest* request = [NSMutableURLRequest requestWithURL:url
                                                           cachePolicy:NSURLRequestReloadIgnoringLocalCacheData
                                                       timeoutInterval:seconds(idle)];
    NSString* method = ns_string(req.method);
    if (method == nil || method.length == 0) return fail(http_rules::builder_error(req.url));
    request.HTTPMethod = method;
    request.HTTPShouldHandleCookies = NO;
    bool names_encoding = false;
    for (const auto& [name, value] : req.headers) {
        NSString* field = ns_string(name);
        NSString* text = ns_string(value);
        if (field == nil || text == nil) return fail(http_rules::builder_error(req.url));
        // A repeated field is sent once, its values joined by commas: the same header to HTTP.
        [request addValue:text forHTTPHeaderField:field];
        if ([field caseInsensitiveCompare:@"Accept-Encoding"] == NSOrderedSame) names_encoding = true;
    }
    // The body arrives as sent, as on Linux: its announced length, its limit and what the
    // caller hashes are all of the same bytes.
    if (!names_encoding) [request setValue:@"identity" forHTTPHeaderField:@"Accept-Encoding"];
    // A GET goes without a body, as Linux sends it (NSURLSession would refuse the request).
    if (req.body && req.method != "GET")
        request.HTTPBody = [NSData dataWithBytes:req.body->data() length:req.body->size()];

    auto exchange = std::make_shared<Exchange>(req, start);
    TarnikHttpSessionDelegate* delegate = [[TarnikHttpSessionDelegate alloc] initWithExchange:exchange];
    NSOperationQueue* queue = [[NSOperationQueue alloc] init];
    queue.maxConcurrentOperationCount = 1;
    queue.name = @"tarnik.http";
    NSURLSession* session = [NSURLSession sessionWithConfiguration:config delegate:delegate delegateQueue:queue];
    NSURLSessionDataTask* task = [session dataTaskWithRequest:request];
    [task resume];

    std::optional<Clock::time_point> deadline;
    if (req.total_timeout) deadline = start + *req.total_timeout;
    bool finished = false;
    {
        std::unique_lock lock(exchange->mutex);
        for (;;) {
            if (exchange->outcome) {
                finished = true;
                break;
            }
            std::optional<Clock::time_point> wake = deadline;
            if (const auto stalls = exchange->stall.deadline()) wake = std::min(wake.value_or(*stalls), *stalls);
            if (!wake) {
                exchange->changed.wait(lock);
                continue;
            }
            exchange->changed.wait_until(lock, *wake);
            const auto now = Clock::now();
            if (!exchange->outcome && ((deadline && now >= *deadline) || exchange->stall.stalled(now))) break;
        }
    }
    if (!finished) {
        [task cancel];
        // Once this has run on the delegate's queue, no later callback touches the request.
        [queue addOperations:@[ [NSBlockOperation blockOperationWithBlock:^{ [delegate close]; }] ]
            waitUntilFinished:YES];
    }
    // The session holds its delegate until it is invalidated.
    [session invalidateAndCancel];
    const std::lock_guard lock(exchange->mutex);
    return std::move(*exchange->outcome);
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request) {
    @autoreleasepool {
        return send(request);
    }
}

void prepare_http_in_background() {}

}  // namespace tarnik
