service {
  port = 9100
  host = "127.0.0.1" # c
}
auth = { serviceNetworks = ["127.0.0.0/8", "::1/128"] }
/* c */ // c
