<?php
// A form whose POST is answered with a redirect (post/redirect/get); the session keeps the
// number of times it was sent.
session_start();
if (!isset($_SESSION['count'])) $_SESSION['count'] = 0;
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
  $_SESSION['count']++;
  $_SESSION['last_name'] = substr(trim($_POST['name'] ?? ''), 0, 80);
  header('Location: counter.php', true, 303);
  exit;
}
$name = $_SESSION['last_name'] ?? '';
?>
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Session counter</title>
  <link rel="stylesheet" href="style.css">
</head>
<body>
  <h1>Session counter</h1>
  <p>The form was sent <span class="count" id="count"><?php echo (int)$_SESSION['count']; ?></span> time(s)
     in this session<?php if ($name !== '') echo ', last by ' . htmlspecialchars($name); ?>.</p>
  <form method="post" action="counter.php">
    <label>Your name <input type="text" name="name" value="<?php echo htmlspecialchars($name); ?>"></label>
    <button type="submit">Send</button>
  </form>
  <p><a href="index.htm">Home</a></p>
</body>
</html>
