/*
 * Runs a local HTTPS server that answers tile requests from a queue, and a bare TCP listener that
 * counts connections. The constructor makes a CA and a server certificate with the openssl
 * command, then starts httplib on its own thread. Handlers run on pool threads and share the
 * queue, the log and the hold counters with the test through one mutex and one condition variable.
 * A test scripts answers before the requests that should get them, waits until they are held,
 * releases them and reads the log.
 */
#include "tile_double/tile_double.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kestrova::test {
namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Big-endian, as PNG wants its lengths and checksums: 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

} // namespace

std::string make_png(unsigned width, unsigned height, std::size_t size) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    png_alloc_size_t bytes = 0;
    // Without a buffer libpng only reports how much memory to provide; the second call writes the
    // image and sets `bytes` to the length really used, hence the resize.
    png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr);
    std::string png(bytes, '\0');
    png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr);
    png.resize(bytes);
    // The extra chunk costs 12 bytes (length, type, checksum) even when it carries no data, so a
    // smaller gap cannot be filled and the image is returned unpadded. For a 1,000-byte image and
    // a wanted size of 5,000, the data is 5,000 - 1,000 - 12 = 3,988 bytes.
    if (size == 0 || size < png.size() + 12) return png;
    // A private ancillary chunk before IEND brings the file to the wanted size; decoders skip it.
    const std::size_t data = size - png.size() - 12;
    std::string chunk;
    put32(chunk, static_cast<std::uint32_t>(data));
    std::string body = "prVt" + std::string(data, 'k');
    chunk += body;
    // The checksum covers type and data but not the length field, which is why `body` is built
    // apart from `chunk`.
    put32(chunk, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    // IEND has no data and so is exactly the last 12 bytes; it must stay the final chunk.
    png.insert(png.size() - 12, chunk);
    return png;
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

// `mutex` guards the queue, the log, `holding`, `releases` and `stopping`. `changed` serves both
// directions: handlers wait on it for a release, tests for a change of `holding`, so it is
// notified with notify_all.
struct TileDouble::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<TileAnswer> answers;
    std::vector<LoggedRequest> log;
    std::size_t holding = 0;
    std::uint64_t releases = 0; // a held answer waits for the next release
    std::string tile = make_png();
    bool stopping = false;
};

TileDouble::TileDouble(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
    std::filesystem::create_directories(folder);
    const std::string f = folder.string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + key + " -keyout " + f + "/ca.key -out " + f +
        "/ca.pem -days 2 -subj /CN=Kestrova-Test-CA");
    run("openssl req " + key + " -keyout " + f + "/server.key -out " + f + "/server.csr -subj /CN=localhost");
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete before openssl reads it to sign the server certificate.
    std::ofstream(folder / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    run("openssl x509 -req -in " + f + "/server.csr -CA " + f + "/ca.pem -CAkey " + f +
        "/ca.key -CAcreateserial -out " + f + "/server.pem -days 2 -extfile " + f + "/ext.cnf");
    ca_file_ = folder / "ca.pem";
    impl_->server =
        std::make_unique<httplib::SSLServer>((f + "/server.pem").c_str(), (f + "/server.key").c_str());
    auto* impl = impl_.get();
    // The handler keeps a plain pointer to Impl; this holds because the destructor joins the
    // server thread before Impl is freed.
    impl->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        TileAnswer answer;
        {
            std::unique_lock lock(impl->mutex);
            LoggedRequest logged{req.path, {}};
            for (const auto& [k, v] : req.headers)
                logged.headers.emplace_back(k, v);
            impl->log.push_back(std::move(logged));
            if (!impl->answers.empty()) {
                answer = std::move(impl->answers.front());
                impl->answers.pop_front();
            } else {
                answer.body = impl->tile;
            }
            if (answer.hold) {
                ++impl->holding;
                impl->changed.notify_all();
                // Remembering the count ties the answer to the next release: held at 3, it goes
                // when release_held() makes it 4, while a request arriving after that remembers 4
                // and waits for 5. The wait gives up the mutex, so other requests and the test
                // carry on meanwhile.
                const std::uint64_t at = impl->releases;
                impl->changed.wait(lock, [impl, at] { return impl->releases != at || impl->stopping; });
                --impl->holding;
                impl->changed.notify_all();
            }
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers)
            res.set_header(k, v);
        if (answer.chunked) {
            // httplib calls the provider after this handler has returned, so the body is kept
            // alive by shared ownership. A body of 100,000 bytes goes out as 65,536 and then
            // 34,464.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            res.set_chunked_content_provider("image/png", [body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(65536, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
        } else if (!answer.body.empty() || answer.status == 200) {
            res.set_content(answer.body, "image/png");
        }
    });
    // A held answer blocks its pool thread, so the pool size limits how many can be held at once
    // while others are still served.
    impl->server->new_task_queue = [] { return new httplib::ThreadPool(48); };
    // One request per connection: idle keep-alive connections would hold the pool's threads.
    impl->server->set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so the port is known when url_template() is first
    // called. The loop below then waits until the server is really running.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    while (!impl->server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Held handlers must be woken first: the server thread ends only when the pool's threads have
// finished, and the join would otherwise wait for them forever.
TileDouble::~TileDouble() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server->stop();
    impl_->thread.join();
}

std::string TileDouble::url_template(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(impl_->port) + "/{z}/{x}/{y}.png";
}

void TileDouble::script(TileAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    // Only a 200 without a body gets the default tile; an error status keeps its empty body.
    if (answer.status == 200 && answer.body.empty()) answer.body = impl_->tile;
    impl_->answers.push_back(std::move(answer));
}

// Affects only answers already held. A release with nothing held is not saved up for later ones.
void TileDouble::release_held() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
    impl_->changed.notify_all();
}

std::size_t TileDouble::held() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->holding;
}

bool TileDouble::wait_held(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->holding >= count; });
}

// An answer stops counting when its handler wakes, which is before its bytes are sent.
bool TileDouble::wait_none_held() const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->holding == 0; });
}

std::vector<LoggedRequest> TileDouble::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

CountingListener::CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0 for the system to choose, so it has to be read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop notice a stop request when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            ::close(client);
        }
    });
}

// The join comes before the close so that the thread never polls a closed descriptor. It also has
// to be explicit: `mutex_` is declared after `thread_` and would be destroyed before the jthread
// joined by itself.
CountingListener::~CountingListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
}

int CountingListener::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

} // namespace kestrova::test
