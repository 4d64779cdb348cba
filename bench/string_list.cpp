// The yardstick for the file table's memory: every file path below the
// current directory, each in its own std::string, in one std::vector, as a
// plain implementation would keep them. Prints the count; its peak memory
// is measured from outside (run.sh uses /usr/bin/time).
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

int main() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code error;
  std::string root = fs::current_path().string();
  if (root.empty() || root.back() != '/') root.push_back('/');
  // Full paths as the tool's table yields them: the root ending in "/",
  // then the path below it.
  for (fs::recursive_directory_iterator it(".", fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) continue;
    paths.push_back(root + it->path().string().substr(2));
  }
  std::size_t bytes = 0;
  for (const std::string& path : paths) bytes += path.size();
  std::printf("%zu paths, %zu bytes of text\n", paths.size(), bytes);
  return 0;
}
