// kestrova-llm-double [--models a,b] [--ollama-models c,d] [--chat TEXT] [--generate TEXT] [--delay-ms N]
// Serves both local AI protocols on 127.0.0.1 (random port), prints "http://127.0.0.1:PORT" and runs until
// its standard input closes. A line "requests" on standard input prints one line per request received so
// far (method and target, User-Agent, Sec-Fetch-Mode, tab-separated) and then "end", so a test can tell
// who called.

#include "llm_double.hpp"

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    kestrova::test::LlmDouble server;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--models")
            server.set_models(split(argv[i + 1]));
        else if (flag == "--ollama-models")
            server.set_ollama_models(split(argv[i + 1]));
        else if (flag == "--chat")
            server.set_chat_answer(argv[i + 1]);
        else if (flag == "--generate")
            server.set_generate_response(argv[i + 1]);
        else if (flag == "--delay-ms")
            server.set_answer_delay(std::chrono::milliseconds(std::stoi(argv[i + 1])));
        else {
            std::cerr << "kestrova-llm-double: unknown option " << flag << "\n";
            return 2;
        }
    }
    std::cout << server.origin() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "requests") continue;
        for (const auto& r : server.requests())
            std::cout << r.method << ' ' << r.target << '\t' << r.header("User-Agent") << '\t'
                      << r.header("Sec-Fetch-Mode") << '\n';
        std::cout << "end" << std::endl;
    }
    return 0;
}
